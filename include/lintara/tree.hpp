#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lintara {

class ConstituencyTree;

// One immutable node of a constituency tree: a label and its children in
// left-to-right order. Nodes are held only through shared pointers to const
// and may be shared by several trees.
class TreeNode {
public:
    using Ptr = std::shared_ptr<const TreeNode>;

    // Throws std::invalid_argument "a constituency tree node cannot be null"
    // for a null child.
    TreeNode(std::string label, std::vector<Ptr> children);
    // Releases the subtree without recursion and without allocating, so
    // arbitrarily deep trees can be destroyed, also when memory is exhausted.
    ~TreeNode();

    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    const std::string& label() const noexcept { return label_; }
    const std::vector<Ptr>& children() const noexcept { return children_; }

private:
    std::string label_;
    // Mutable only so that the destructor can take over the children of
    // nodes it is the last owner of.
    mutable std::vector<Ptr> children_;
};

// View of a list of tree nodes through a range: position p stands for
// nodes[start + p * step].
class TreeSequence {
public:
    TreeSequence() = default;
    explicit TreeSequence(std::vector<TreeNode::Ptr> nodes);
    TreeSequence(std::vector<TreeNode::Ptr> nodes, std::int64_t start, std::int64_t step,
                 std::uint64_t count);

    std::uint64_t size() const noexcept { return count_; }
    // Throws std::out_of_range "tree index is outside the sequence".
    ConstituencyTree at(std::int64_t position) const;
    TreeSequence slice(std::int64_t start, std::int64_t step, std::uint64_t count) const;
    TreeSequence reversed() const;
    // True when some position holds the tree's node object.
    bool contains(const ConstituencyTree& tree) const;

private:
    std::vector<TreeNode::Ptr> nodes_;
    std::int64_t start_ = 0;
    std::int64_t step_ = 1;
    std::uint64_t count_ = 0;
};

// Handle on a tree node; copies share the node and compare by identity.
class ConstituencyTree {
public:
    // Throws std::invalid_argument "a constituency tree node cannot be null".
    explicit ConstituencyTree(TreeNode::Ptr node);
    // A new node over the children's nodes, which are shared, not copied.
    ConstituencyTree(std::string label, std::vector<ConstituencyTree> children);

    // Copies only: a moved-from handle would hold no node.
    ConstituencyTree(const ConstituencyTree&) = default;
    ConstituencyTree& operator=(const ConstituencyTree&) = default;

    const std::string& label() const noexcept { return node_->label(); }
    TreeSequence children() const;
    bool is_leaf() const noexcept { return node_->children().empty(); }
    bool is_preterminal() const noexcept;
    std::vector<std::string> leaf_labels() const;
    // Bracketed form: a leaf is its label, any other node
    // "(" label, " " child for each child, ")".
    std::string to_string() const;
    bool same_node(const ConstituencyTree& other) const noexcept {
        return node_ == other.node_;
    }

    const TreeNode::Ptr& node() const noexcept { return node_; }

private:
    TreeNode::Ptr node_;
};

}  // namespace lintara

#include "lintara/tree.hpp"

#include <stdexcept>
#include <utility>

#include "lintara/document.hpp"
#include "lintara/storage.hpp"

namespace lintara {

namespace {

// Range arithmetic in two's complement, so that unchecked slices wrap
// instead of overflowing.
std::int64_t wrap_add_mul(std::int64_t base, std::int64_t factor, std::int64_t step) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                     static_cast<std::uint64_t>(factor) *
                                         static_cast<std::uint64_t>(step));
}

std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) *
                                     static_cast<std::uint64_t>(b));
}

[[noreturn]] void throw_tree_index() {
    throw std::out_of_range("tree index is outside the sequence");
}

}  // namespace

// ---------------------------------------------------------------------------
// TreeNode

TreeNode::TreeNode(std::string label, std::vector<Ptr> children)
    : label_(std::move(label)), children_(std::move(children)) {
    // Every reader walks children unchecked, so a null child is refused here.
    for (const Ptr& child : children_) {
        if (!child) throw std::invalid_argument("a constituency tree node cannot be null");
    }
}

namespace {

// Whether releasing `node` would run a destructor that has children to
// release: the caller holds its last reference and it is no leaf.
bool owns_subtree(const TreeNode::Ptr& node) noexcept {
    return node.use_count() == 1 && !node->children().empty();
}

}  // namespace

TreeNode::~TreeNode() {
    // Releases the subtree without recursion and without allocating (a
    // destructor cannot report running out of memory). A node this one is
    // the last owner of is taken apart before it goes: the walk descends into
    // it, keeping the way back in the nodes' own child lists, whose capacity
    // never grows. Descending from `top` into its last child `child` (which
    // has k >= 2 children c0 .. c(k-1); a single child needs no way back):
    //   - c(k-1) moves into the slot of `top` that `child` left;
    //   - `top` takes the slot of child that c(k-1) left, and is swapped to
    //     the front: child's list is [top, c1 .. c(k-2), c0].
    // So every node on the way down holds the node above it at index 0 (the
    // node below this one holds a null pointer there), and its children to
    // release after it. A node whose list holds only that link is done: the
    // walk goes back up to the link and lets the node go, a leaf by then.
    Ptr top;  // null: working on this node's own list, which has no link
    for (;;) {
        std::vector<Ptr>& list = top ? top->children_ : children_;
        if (list.size() == (top ? 1u : 0u)) {
            if (!top) return;
            Ptr up = std::move(list.front());
            list.clear();
            top = std::move(up);  // releases a node without children
            continue;
        }
        Ptr child = std::move(list.back());
        list.pop_back();
        // Down a chain of single children (a tag over its word, unary
        // phrases) no way back is needed.
        while (owns_subtree(child) && child->children_.size() == 1) {
            Ptr only = std::move(child->children_.front());
            child->children_.clear();
            child = std::move(only);
        }
        if (!owns_subtree(child)) continue;  // released here, with nothing below
        std::vector<Ptr>& below = child->children_;
        Ptr last = std::move(below.back());
        below.pop_back();
        list.push_back(std::move(last));  // into the slot just freed
        below.push_back(std::move(top));  // likewise
        std::swap(below.front(), below.back());
        top = std::move(child);
    }
}

// ---------------------------------------------------------------------------
// TreeSequence

TreeSequence::TreeSequence(std::vector<TreeNode::Ptr> nodes)
    : nodes_(std::move(nodes)), count_(nodes_.size()) {}

TreeSequence::TreeSequence(std::vector<TreeNode::Ptr> nodes, std::int64_t start,
                           std::int64_t step, std::uint64_t count)
    : nodes_(std::move(nodes)), start_(start), step_(step), count_(count) {}

ConstituencyTree TreeSequence::at(std::int64_t position) const {
    std::uint64_t p = 0;
    if (position < 0) {
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(position);
        if (back > count_) throw_tree_index();
        p = count_ - back;
    } else {
        p = static_cast<std::uint64_t>(position);
        if (p >= count_) throw_tree_index();
    }
    const std::int64_t index = wrap_add_mul(start_, static_cast<std::int64_t>(p), step_);
    if (index < 0 || static_cast<std::uint64_t>(index) >= nodes_.size()) throw_tree_index();
    return ConstituencyTree(nodes_[static_cast<std::size_t>(index)]);
}

TreeSequence TreeSequence::slice(std::int64_t start, std::int64_t step,
                                 std::uint64_t count) const {
    return TreeSequence(nodes_, wrap_add_mul(start_, start, step_), wrap_mul(step, step_), count);
}

TreeSequence TreeSequence::reversed() const {
    if (count_ == 0) return *this;
    return TreeSequence(nodes_, wrap_add_mul(start_, static_cast<std::int64_t>(count_ - 1), step_),
                        wrap_mul(step_, -1), count_);
}

bool TreeSequence::contains(const ConstituencyTree& tree) const {
    const TreeNode* target = tree.node().get();
    std::int64_t index = start_;
    for (std::uint64_t p = 0; p < count_; ++p, index = wrap_add_mul(index, 1, step_)) {
        if (index >= 0 && static_cast<std::uint64_t>(index) < nodes_.size() &&
            nodes_[static_cast<std::size_t>(index)].get() == target) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// ConstituencyTree

ConstituencyTree::ConstituencyTree(TreeNode::Ptr node) : node_(std::move(node)) {
    if (!node_) throw std::invalid_argument("a constituency tree node cannot be null");
}

ConstituencyTree::ConstituencyTree(std::string label, std::vector<ConstituencyTree> children) {
    std::vector<TreeNode::Ptr> nodes;
    nodes.reserve(children.size());
    for (ConstituencyTree& child : children) nodes.push_back(std::move(child.node_));
    node_ = std::make_shared<const TreeNode>(std::move(label), std::move(nodes));
}

TreeSequence ConstituencyTree::children() const { return TreeSequence(node_->children()); }

bool ConstituencyTree::is_preterminal() const noexcept {
    const auto& children = node_->children();
    return children.size() == 1 && children.front()->children().empty();
}

std::vector<std::string> ConstituencyTree::leaf_labels() const {
    std::vector<std::string> labels;
    std::vector<const TreeNode*> stack{node_.get()};
    while (!stack.empty()) {
        const TreeNode* node = stack.back();
        stack.pop_back();
        const auto& children = node->children();
        if (children.empty()) {
            labels.push_back(node->label());
            continue;
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(it->get());
    }
    return labels;
}

std::string ConstituencyTree::to_string() const {
    if (is_leaf()) return node_->label();
    // Each frame is a bracketed node and the number of its children written.
    struct Frame {
        const TreeNode* node;
        std::size_t next;
    };
    std::string out = "(" + node_->label();
    std::vector<Frame> stack{{node_.get(), 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto& children = frame.node->children();
        if (frame.next == children.size()) {
            out += ')';
            stack.pop_back();
            continue;
        }
        const TreeNode* child = children[frame.next++].get();
        out += ' ';
        if (child->children().empty()) {
            out += child->label();
        } else {
            out += '(';
            out += child->label();
            stack.push_back({child, 0});
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The sentence's tree

std::optional<ConstituencyTree> Sentence::constituency() const {
    const TreeNode::Ptr& node = storage_->sentence_constituency[row()];
    if (!node) return std::nullopt;
    return ConstituencyTree(node);
}

void Sentence::set_constituency(const std::optional<ConstituencyTree>& tree) {
    storage_->sentence_constituency[row()] = tree ? tree->node() : nullptr;
}

}  // namespace lintara

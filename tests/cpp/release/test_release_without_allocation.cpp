// Releasing constituency trees, and documents that hold them, allocates
// nothing: a destructor has no way to report running out of memory. Each
// shape is released while every allocation fails, and the allocations asked
// for are counted; the nodes that lose their last owner are gone and those
// still owned elsewhere are whole.
//
// This program replaces the global operator new (tests/cpp/failing_new.hpp),
// so it is a test executable of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/tree.hpp"
#include "tests/cpp/failing_new.hpp"

namespace lintara {
namespace {

ConstituencyTree leaf(const std::string& label) { return ConstituencyTree(label, {}); }

ConstituencyTree node(const std::string& label, std::vector<ConstituencyTree> children) {
    return ConstituencyTree(label, std::move(children));
}

// `release` run with every allocation failing; returns how many were asked for.
long allocations_while(const std::function<void()>& release) {
    testing::failing_new = testing::FailingNew{true, 0, true};
    release();
    testing::failing_new.armed = false;
    return testing::failing_new.failed;
}

// A tree to release, nodes that must go with it, and trees held elsewhere
// that must stay whole (with their bracketed form before the release).
struct Shape {
    std::string name;
    std::optional<ConstituencyTree> tree;
    std::vector<std::weak_ptr<const TreeNode>> freed;
    std::vector<std::pair<ConstituencyTree, std::string>> kept;
};

// X over X over ... over the leaf w: deeper than any stack would take in
// recursive destructors.
Shape chain(int depth) {
    Shape shape{"chain", leaf("w"), {}, {}};
    shape.freed.push_back(shape.tree->node());
    for (int i = 0; i < depth; ++i) shape.tree = node("X", {*shape.tree});
    shape.freed.push_back(shape.tree->node());
    return shape;
}

// A chain whose middle is also held by a handle of its own: the upper half
// goes, the lower half stays.
Shape chain_held_in_the_middle(int depth) {
    Shape shape = chain(depth);
    shape.name = "chain held in the middle";
    ConstituencyTree middle = *shape.tree;
    for (int i = 0; i < depth / 2; ++i) middle = middle.children().at(0);
    shape.freed = {shape.tree->node(), shape.tree->children().at(0).node()};
    shape.kept = {{middle, middle.to_string()}};
    return shape;
}

// A deep spine whose every level also holds several leaves before and after
// it, and a last level of many leaves.
Shape caterpillar(int depth) {
    std::vector<ConstituencyTree> bottom;
    for (int i = 0; i < 1000; ++i) bottom.push_back(leaf("b"));
    Shape shape{"caterpillar", node("B", std::move(bottom)), {}, {}};
    shape.freed.push_back(shape.tree->children().at(-1).node());
    for (int i = 0; i < depth; ++i) {
        shape.tree = node("S", {leaf("a"), leaf("b"), *shape.tree, leaf("c")});
        if (i == depth / 2) shape.freed.push_back(shape.tree->children().at(0).node());
    }
    return shape;
}

// One root over a great many leaves.
Shape wide(int leaves) {
    std::vector<ConstituencyTree> children;
    for (int i = 0; i < leaves; ++i) children.push_back(leaf(std::to_string(i)));
    Shape shape{"wide", node("W", std::move(children)), {}, {}};
    shape.freed.push_back(shape.tree->children().at(leaves / 2).node());
    return shape;
}

// Complete binary tree.
Shape balanced(int levels) {
    std::vector<ConstituencyTree> level;
    for (std::size_t i = 0; i < (std::size_t{1} << levels); ++i) level.push_back(leaf("x"));
    Shape shape{"balanced", std::nullopt, {level.front().node(), level.back().node()}, {}};
    while (level.size() > 1) {
        std::vector<ConstituencyTree> up;
        for (std::size_t i = 0; i < level.size(); i += 2) up.push_back(node("P", {level[i], level[i + 1]}));
        level = std::move(up);
    }
    shape.tree = level.front();
    return shape;
}

// Subtrees shared within the tree (one node under two parents, one node twice
// under the same parent) and with handles outside it, deep inside a chain.
Shape shared() {
    const ConstituencyTree inside = node("NP", {node("DT", {leaf("the")}), leaf("dog")});
    const ConstituencyTree outside = node("VP", {leaf("ran"), node("ADV", {leaf("off")})});
    ConstituencyTree tree = node("S", {inside, node("X", {inside, inside}), outside});
    for (int i = 0; i < 50000; ++i) tree = node("X", {tree, node("Y", {leaf("y")})});
    Shape shape{"shared", tree, {inside.node(), inside.children().at(0).node()}, {}};
    // Kept by a handle of its own and by a tree that is not released.
    const ConstituencyTree holder = node("H", {outside.children().at(1)});
    shape.kept = {{outside, outside.to_string()}, {holder, holder.to_string()}};
    return shape;
}

TEST(ReleaseWithoutAllocation, TreesOfEveryShape) {
    std::vector<Shape> shapes;
    shapes.push_back(chain(1'000'000));
    shapes.push_back(chain_held_in_the_middle(200'000));
    shapes.push_back(caterpillar(200'000));
    shapes.push_back(wide(200'000));
    shapes.push_back(balanced(17));
    shapes.push_back(shared());
    for (Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        EXPECT_EQ(allocations_while([&] { shape.tree.reset(); }), 0);
        for (const auto& gone : shape.freed) EXPECT_TRUE(gone.expired());
        for (const auto& [tree, text] : shape.kept) EXPECT_EQ(tree.to_string(), text);
    }
}

TEST(ReleaseWithoutAllocation, DocumentsHoldingTrees) {
    SentenceInput first;
    first.text = "a";
    SentenceInput second;
    second.text = "b";
    std::optional<Document> doc(std::in_place, "", std::vector<SentenceInput>{first, second});
    Shape deep = chain(300'000);
    Shape bushy = caterpillar(50'000);
    doc->sentences().at(0).set_constituency(*deep.tree);
    doc->sentences().at(1).set_constituency(*bushy.tree);
    // The same tree on a second document, which keeps it.
    Document other("", {first});
    other.sentences().at(0).set_constituency(*bushy.tree);
    const std::string bushy_text = bushy.tree->children().at(0).to_string();
    deep.tree.reset();
    bushy.tree.reset();

    EXPECT_EQ(allocations_while([&] { doc.reset(); }), 0);
    for (const auto& gone : deep.freed) EXPECT_TRUE(gone.expired());
    for (const auto& kept : bushy.freed) EXPECT_FALSE(kept.expired());
    EXPECT_EQ(other.sentences().at(0).constituency()->children().at(0).to_string(), bushy_text);
    const Document empty("");
    EXPECT_EQ(allocations_while([&] { other = empty; }), 0) << "replacing the document";
    for (const auto& gone : bushy.freed) EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace lintara

/*
 * Tests ConstituencyTree, a handle on a shared TreeNode, and TreeSequence, a view over a node's
 * children. A subtree can sit under several parents and stays alive while any handle holds it;
 * same_node compares node identity, not content. to_string prints the bracketed form with labels
 * verbatim, and leaf_labels lists the leaves left to right. TreeSequence indexes from both ends
 * and slices by start, step and count, checking bounds only when an item is read. A tree set on a
 * Document's sentence is seen through every handle on that sentence.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/sequence.hpp"
#include "lintara/tree.hpp"

namespace lintara {
namespace {

// A leaf is a node with no children; node("NP", {}) below behaves the same way.
ConstituencyTree leaf(const std::string& label) { return ConstituencyTree(label, {}); }

ConstituencyTree node(const std::string& label, std::vector<ConstituencyTree> children) {
    return ConstituencyTree(label, std::move(children));
}

// (S (NP (DT The) (NN dog)) (VP (VBZ barks)))
ConstituencyTree sample_tree() {
    // Two preterminals sit under NP and one under VP, so the leaves read The, dog, barks.
    return node("S", {node("NP", {node("DT", {leaf("The")}), node("NN", {leaf("dog")})}),
                      node("VP", {node("VBZ", {leaf("barks")})})});
}

template <class F>
void expect_throw_message(F&& f, const std::string& message) {
    try {
        f();
        FAIL() << "expected an exception with message: " << message;
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), message);
    }
}

TEST(ConstituencyTree, BracketedFormAndLeaves) {
    const ConstituencyTree tree = sample_tree();
    EXPECT_EQ(tree.to_string(), "(S (NP (DT The) (NN dog)) (VP (VBZ barks)))");
    EXPECT_EQ(tree.leaf_labels(), (std::vector<std::string>{"The", "dog", "barks"}));
    EXPECT_EQ(tree.label(), "S");
    EXPECT_FALSE(tree.is_leaf());
    EXPECT_FALSE(tree.is_preterminal());
    EXPECT_EQ(tree.children().size(), 2u);
    EXPECT_EQ(tree.children().at(1).to_string(), "(VP (VBZ barks))");
}

TEST(ConstituencyTree, ShapesAndLabels) {
    struct Case {
        ConstituencyTree tree;
        std::string text;
        bool leaf;
        bool preterminal;
        std::vector<std::string> leaves;
    };
    // A node with exactly one leaf child is preterminal; one with two leaf children is not. A
    // label containing a space or a parenthesis is printed unchanged.
    const std::vector<Case> cases = {
        {leaf("NN"), "NN", true, false, {"NN"}},
        {node("NN", {leaf("dog")}), "(NN dog)", false, true, {"dog"}},
        {node("NP", {leaf("a"), leaf("b")}), "(NP a b)", false, false, {"a", "b"}},
        {node("NP", {}), "NP", true, false, {"NP"}},
        {node("a b", {leaf("x")}), "(a b x)", false, true, {"x"}},
        {node("X", {node("Y", {node("Z", {leaf("w")})})}), "(X (Y (Z w)))", false, false, {"w"}},
        {leaf(""), "", true, false, {""}},
        {node("(", {leaf(")")}), "(( ))", false, true, {")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.tree.to_string(), c.text);
        EXPECT_EQ(c.tree.is_leaf(), c.leaf);
        EXPECT_EQ(c.tree.is_preterminal(), c.preterminal);
        EXPECT_EQ(c.tree.leaf_labels(), c.leaves);
    }
}

TEST(ConstituencyTree, SharedSubtreesKeepTheirIdentity) {
    const ConstituencyTree shared = node("NP", {leaf("it")});
    const ConstituencyTree first = node("S", {shared});
    const ConstituencyTree second = node("VP", {leaf("saw"), shared});
    // Both parents hold the very same node, so the two child handles compare as one node.
    EXPECT_TRUE(first.children().at(0).same_node(second.children().at(1)));
    EXPECT_TRUE(first.children().at(0).same_node(shared));
    // Equal content is not identity.
    EXPECT_FALSE(shared.same_node(node("NP", {leaf("it")})));
    // node() exposes the underlying pointer, and wrapping it again gives a handle on the same
    // node.
    EXPECT_TRUE(ConstituencyTree(shared.node()).same_node(shared));

    // A subtree shared twice under one tree is walked twice.
    const ConstituencyTree twice = node("S", {shared, shared});
    // Walking does not skip repeated nodes, so both children are visited.
    EXPECT_EQ(twice.leaf_labels(), (std::vector<std::string>{"it", "it"}));
    EXPECT_EQ(twice.to_string(), "(S (NP it) (NP it))");
}

TEST(ConstituencyTree, SubtreesOutliveTheirParents) {
    ConstituencyTree kept = leaf("x");
    {
        const ConstituencyTree root = node("S", {node("NP", {node("NN", {leaf("dog")})})});
        // The kept child holds its own share of the subtree, so it survives the root going out of
        // scope.
        kept = root.children().at(0);
    }
    EXPECT_EQ(kept.to_string(), "(NP (NN dog))");
}

TEST(ConstituencyTree, NullNodesAreRefused) {
    // Refused both when a null pointer is wrapped directly and when a null pointer is among a new
    // node's children.
    expect_throw_message([] { ConstituencyTree tree(TreeNode::Ptr{}); },
                         "a constituency tree node cannot be null");
    expect_throw_message(
        [] {
            std::vector<TreeNode::Ptr> children{nullptr};
            TreeNode bad("X", std::move(children));
        },
        "a constituency tree node cannot be null");
}

TEST(ConstituencyTree, MovedFromHandleStillHoldsItsNode) {
    ConstituencyTree a = leaf("x");
    ConstituencyTree b = std::move(a);
    // Moving a handle leaves the source on the same node, so it still reads and compares as
    // before.
    EXPECT_EQ(a.label(), "x");  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(a.same_node(b));
}

TEST(ConstituencyTree, VeryDeepTreeIsBuiltPrintedAndDestroyed) {
    constexpr int kDepth = 100000;
    ConstituencyTree tree = leaf("w");
    // Each pass wraps the previous tree as the only child of a new X, giving 100000 nested nodes
    // above w.
    for (int i = 0; i < kDepth; ++i) tree = node("X", {tree});
    std::string expected;
    for (int i = 0; i < kDepth; ++i) expected += "(X ";
    expected += 'w';
    expected.append(kDepth, ')');
    EXPECT_EQ(tree.to_string(), expected);
    EXPECT_EQ(tree.leaf_labels(), std::vector<std::string>{"w"});

    // Releasing the root alone must not recurse; a kept middle node survives.
    ConstituencyTree middle = tree;
    for (int i = 0; i < kDepth / 2; ++i) middle = middle.children().at(0);
    tree = leaf("done");
    EXPECT_EQ(middle.leaf_labels(), std::vector<std::string>{"w"});
    // 50000 levels remain below middle, each adding "(X " and ")" for four characters, plus one
    // for w: 50000 * 4 + 1 = 200001.
    EXPECT_EQ(middle.to_string().size(), static_cast<std::size_t>(kDepth / 2) * 4 + 1);
}

TEST(TreeSequence, IndexingFromBothEnds) {
    const ConstituencyTree tree = node("S", {leaf("a"), leaf("b"), leaf("c")});
    const TreeSequence children = tree.children();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children.at(0).label(), "a");
    // Negative indices count from the end: -1 is the last child and -3 is the first of three.
    EXPECT_EQ(children.at(-1).label(), "c");
    EXPECT_EQ(children.at(-3).label(), "a");
    // Any index outside -3..2 fails with the same message, including the int64 extremes.
    for (std::int64_t bad : {std::int64_t{3}, std::int64_t{-4}, INT64_MIN, INT64_MAX}) {
        SCOPED_TRACE(bad);
        expect_throw_message([&] { children.at(bad); }, "tree index is outside the sequence");
    }
    EXPECT_EQ(children.reversed().at(0).label(), "c");
    EXPECT_EQ(children.reversed().reversed().at(0).label(), "a");
    EXPECT_EQ(leaf("x").children().size(), 0u);
    EXPECT_EQ(leaf("x").children().reversed().size(), 0u);
    // A default TreeSequence is empty, so even index 0 is outside it.
    expect_throw_message([] { TreeSequence().at(0); }, "tree index is outside the sequence");
}

TEST(TreeSequence, SlicesComposeAndContainsComparesNodes) {
    std::vector<ConstituencyTree> leaves;
    for (const char* label : {"0", "1", "2", "3", "4", "5"}) leaves.push_back(leaf(label));
    const ConstituencyTree tree = node("S", leaves);
    const TreeSequence all = tree.children();

    auto labels = [](const TreeSequence& seq) {
        std::string out;
        for (std::uint64_t p = 0; p < seq.size(); ++p) {
            out += seq.at(static_cast<std::int64_t>(p)).label();
        }
        return out;
    };
    // slice(start, step, count): start 1, step 2 and three items give 1, 3 and 5. Slicing that
    // again from its index 1 takes 3 and 5, and start 3 with step -1 walks back to 0.
    EXPECT_EQ(labels(all.slice(1, 2, 3)), "135");
    EXPECT_EQ(labels(all.slice(1, 2, 3).slice(1, 1, 2)), "35");
    EXPECT_EQ(labels(all.slice(3, -1, 4)), "3210");
    EXPECT_EQ(labels(all.slice(1, 2, 3).reversed()), "531");
    EXPECT_EQ(labels(all.reversed().slice(0, 2, 3)), "531");

    const TreeSequence odd = all.slice(1, 2, 3);
    // contains checks node identity: leaves[3] is the node inside the tree, while a new leaf("3")
    // with the same label is not found.
    EXPECT_TRUE(odd.contains(leaves[3]));
    EXPECT_FALSE(odd.contains(leaves[2]));
    EXPECT_FALSE(odd.contains(leaf("3")));

    // An unchecked slice past the node list is caught when read.
    expect_throw_message([&] { all.slice(4, 1, 3).at(2); }, "tree index is outside the sequence");
    EXPECT_FALSE(all.slice(4, 1, 3).contains(leaf("6")));
}

TEST(ConstituencyTree, SentencesShareTheirTrees) {
    SentenceInput first;
    first.text = "a";
    SentenceInput second;
    second.text = "b";
    // Two sentences with text only; neither has a constituency tree until one is set.
    Document doc("", {first, second});
    Sentence s0 = doc.sentences().at(0);
    EXPECT_FALSE(s0.constituency());

    const ConstituencyTree tree = sample_tree();
    // The tree is stored in the document, so a handle fetched later through doc.sentences() sees
    // the same node.
    s0.set_constituency(tree);
    ASSERT_TRUE(s0.constituency());
    EXPECT_TRUE(s0.constituency()->same_node(tree));
    // Every handle on the document sees it; the other sentence keeps none.
    EXPECT_TRUE(doc.sentences().at(0).constituency()->same_node(tree));
    EXPECT_FALSE(doc.sentences().at(1).constituency());

    // A subtree can be stored on its own; sentence 1 then holds the NP node.
    doc.sentences().at(1).set_constituency(tree.children().at(0));
    EXPECT_TRUE(doc.sentences().at(1).constituency()->same_node(tree.children().at(0)));

    // Clearing sentence 0 leaves sentence 1's tree in place.
    s0.set_constituency(std::nullopt);
    EXPECT_FALSE(s0.constituency());
    EXPECT_EQ(doc.sentences().at(1).constituency()->to_string(), "(NP (DT The) (NN dog))");
}

}  // namespace
}  // namespace lintara

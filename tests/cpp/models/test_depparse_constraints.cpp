// Relation labels and head-constraint repair of the dependency parser, over
// hand-made arc and relation tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error_of.hpp"
#include "lintara/errors.hpp"
#include "models/depparse/head_constraints.hpp"

namespace {

using lintara::DepparseModelError;
using lintara::detail::find_violations;
using lintara::detail::HeadVector;
using lintara::detail::LabelledHead;
using lintara::detail::parse_tree;
using lintara::detail::relation_group;
using lintara::detail::relation_groups;
using lintara::detail::RelationLabels;
using lintara::detail::RelationScoreSource;
using lintara::detail::ArcScores;
using lintara::detail::Violation;
using lintara::testing::error_of;

// Checks how the dependency parser picks relation labels and repairs head constraints, by feeding
// parse_tree hand-built arc tables and relation score tables. TableRelations acts as the relation
// scorer: parse_tree reads whole trees through score_tree, and reads full rows through
// score_dependent only when it needs alternatives for a dependent, which the tests track via
// rows_asked. Results come back as head and vocabulary id pairs, which expected builds for
// comparison by shifting each class past the four leading special names. relation_groups maps
// classes to the subject, outer subject and object groups, and find_violations reports any group
// that repeats under one head.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Relation classes: entry r + 4 of the names.
const std::vector<std::string> kNames = {"<PAD>", "<UNK>", "<EMPTY>", "<ROOT>", "root", "nsubj", "obj",
                                         "csubj:pass", "nsubj:outer", "nmod", "csubj", "nsubj:pass",
                                         "csubj:outer"};
// Class indices follow kNames from entry 4 on; kClasses must equal their count, since
// TableRelations sizes every block by it.
enum Class : std::int64_t { kRoot, kNsubj, kObj, kCsubjPass, kNsubjOuter, kNmod, kCsubj, kNsubjPass, kCsubjOuter };
constexpr std::int64_t kClasses = 9;

// A full table of relation scores [dependent][head][class]; remembers which
// dependents' rows were asked for.
class TableRelations : public RelationScoreSource {
public:
    // Holds n*n*kClasses scores, all equal to fill until at() overrides single entries; n counts
    // the words plus the root slot 0.
    TableRelations(std::int64_t n, double fill) : n_(n), values_(static_cast<std::size_t>(n * n * kClasses), fill) {}

    // Dependent d and head h select a block of kClasses scores, so (d, h, r) sits at (d*n +
    // h)*kClasses + r; with n = 4, (3, 1, kNmod) is (13)*9 + 5 = 122.
    double& at(std::int64_t d, std::int64_t h, std::int64_t r) { return values_[(d * n_ + h) * kClasses + r]; }
    std::int64_t classes() const override { return kClasses; }
    // Writes one block per word 1..n-1, taken at head heads[w], into out at (w - 1)*kClasses, so
    // slot 0 of heads is the root and is never scored.
    void score_tree(std::span<const std::int64_t> heads, std::span<double> out) const override {
        for (std::int64_t w = 1; w < n_; ++w) {
            const double* from = values_.data() + (w * n_ + heads[w]) * kClasses;
            std::copy(from, from + kClasses, out.begin() + (w - 1) * kClasses);
        }
    }
    // Copies the blocks of every head for this dependent, n*kClasses scores, and records the
    // dependent so tests can see which words a repair looked at.
    void score_dependent(std::int64_t dependent, std::span<double> out) const override {
        rows_asked.insert(dependent);
        const double* from = values_.data() + dependent * n_ * kClasses;
        std::copy(from, from + n_ * kClasses, out.begin());
    }

    // Mutable because score_dependent is const; an empty set means no repair needed alternatives.
    mutable std::set<std::int64_t> rows_asked;

private:
    std::int64_t n_;
    std::vector<double> values_;
};

// A square float table of arc scores, as the scorer gives them.
class ArcTable {
public:
    ArcTable(std::int64_t n, float fill) : n_(n), values_(static_cast<std::size_t>(n * n), fill) {}
    float& at(std::int64_t d, std::int64_t h) { return values_[static_cast<std::size_t>(d * n_ + h)]; }
    // Exposes the table as a pointer and side length, so the view is valid only while this
    // ArcTable lives.
    ArcScores view() const { return {values_.data(), n_}; }

private:
    std::int64_t n_;
    std::vector<float> values_;
};

// Arcs of -10 except those given.
ArcTable arcs_of(std::int64_t n, std::initializer_list<std::tuple<std::int64_t, std::int64_t, float>> arcs) {
    // Every arc not listed scores -10, far below the -0.5 and -1 arcs the tests set.
    ArcTable table(n, -10.0f);
    for (const auto& [d, h, score] : arcs) table.at(d, h) = score;
    return table;
}

// Uses kNames unless a shorter vocabulary is passed, as the Errors test does.
std::vector<LabelledHead> parse(const ArcTable& arcs, const TableRelations& relations,
                                const std::vector<std::string>& names = kNames) {
    return parse_tree(arcs.view(), relations, names);
}

std::vector<LabelledHead> expected(const HeadVector& heads, const RelationLabels& labels) {
    std::vector<LabelledHead> result;
    // Unlike the heads given to find_violations, these start at word 1; each label is shifted by 4
    // to its vocabulary id, e.g. kObj (2) becomes 6, the index of "obj".
    for (std::size_t i = 0; i < labels.size(); ++i) result.push_back({static_cast<std::int32_t>(heads[i]), labels[i] + 4});
    return result;
}

TEST(DepparseConstraints, GroupsAndViolations) {
    EXPECT_EQ(relation_group("nsubj"), "subj");
    EXPECT_EQ(relation_group("csubj:pass"), "subj");
    EXPECT_EQ(relation_group("csubj:outer"), "subj_outer");
    EXPECT_EQ(relation_group("obj"), "obj");
    EXPECT_EQ(relation_group("iobj"), std::nullopt);
    EXPECT_EQ(relation_group("nsubj:xsubj"), std::nullopt);
    const std::vector<std::int8_t> groups = relation_groups(kNames, kClasses);
    // Group ids are 0 for subj, 1 for subj_outer, 2 for obj and -1 for none, so root and nmod get
    // -1.
    EXPECT_EQ(groups, (std::vector<std::int8_t>{-1, 0, 2, 0, 1, -1, 0, 0, 1}));
    // Classes beyond the names have no group.
    EXPECT_EQ(relation_groups(std::span(kNames).first(7), 5), (std::vector<std::int8_t>{-1, 0, 2, -1, -1}));

    // Heads include slot 0 for the root while labels start at word 1; a Violation gives the head,
    // the group name and the dependents that share it.
    const struct Case {
        const char* name;
        HeadVector heads;
        RelationLabels labels;
        std::vector<Violation> violations;
    } cases[] = {
        {"subject and passive clausal subject", {0, 0, 1, 1}, {kRoot, kNsubj, kCsubjPass},
         {{1, "subj", {2, 3}}}},
        {"subject and outer subject", {0, 0, 1, 1}, {kRoot, kNsubj, kNsubjOuter}, {}},
        {"objects of different heads", {0, 0, 1, 2}, {kRoot, kObj, kObj}, {}},
        {"ordered by first dependent",
         {0, 0, 1, 1, 2, 2, 1}, {kRoot, kNsubj, kObj, kObj, kObj, kCsubj},
         {{1, "subj", {2, 6}}, {2, "obj", {4, 5}}}},
    };
    // In the last case word 1 has subjects 2 and 6 and word 2 has objects 4 and 5, while word 3 is
    // the only object of word 1; the violations come out ordered by their first dependent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_violations(c.heads, c.labels, groups), c.violations);
    }
}

TEST(DepparseConstraints, OneWordTakesItsBestRootRelation) {
    TableRelations relations(2, -8.0);
    relations.at(1, 0, kObj) = -0.25;
    relations.at(1, 0, kNmod) = -0.25;  // a later class must be strictly better
    EXPECT_EQ(parse(arcs_of(2, {{1, 0, -0.5}}), relations), expected({0}, {kObj}));
    // A single word cannot break a constraint, so no dependent row is ever requested.
    EXPECT_TRUE(relations.rows_asked.empty());
}

TEST(DepparseConstraints, CompetingObjectsKeepTheBestAlternative) {
    // Word 1 heads the sentence; words 2 and 3 both want to be its object.
    const ArcTable arcs = arcs_of(4, {{1, 0, -0.5}, {2, 1, -0.5}, {3, 1, -0.5}});
    // Only the object and nmod scores of words 2 and 3 under word 1 vary; every other class and
    // head stays at -8.
    const auto relations_with = [](double obj2, double nmod2, double obj3, double nmod3) {
        TableRelations relations(4, -8.0);
        relations.at(1, 0, kRoot) = -0.25;
        relations.at(2, 1, kObj) = obj2;
        relations.at(2, 1, kNmod) = nmod2;
        relations.at(3, 1, kObj) = obj3;
        relations.at(3, 1, kNmod) = nmod3;
        return relations;
    };
    // Keeping word 3 as the object loses less.
    EXPECT_EQ(parse(arcs, relations_with(-0.5, -1, -0.25, -2)), expected({0, 1, 1}, {kRoot, kNmod, kObj}));
    // Equal totals: the first dependent keeps the object.
    const TableRelations even = relations_with(-0.5, -1, -0.5, -1);
    // On this tie each word loses 0.5 by going from obj to nmod; in the call above, word 3 would
    // lose 1.75 (-0.25 to -2) against 0.5 for word 2, so word 2 yields.
    EXPECT_EQ(parse(arcs, even), expected({0, 1, 1}, {kRoot, kObj, kNmod}));
    // Both competing dependents had their rows fetched to price their alternatives.
    EXPECT_EQ(even.rows_asked, (std::set<std::int64_t>{2, 3}));

    // Word 3 has no good relation left under word 1 and moves to word 2,
    // where it may be an object.
    const ArcTable movable = arcs_of(4, {{1, 0, -0.5}, {2, 1, -0.5}, {3, 1, -0.5}, {3, 2, -1}});
    // Relabelling word 3 as nmod under word 1 now drops its score from -0.5 to -6, while as object
    // of word 2 it scores -0.5 on a -1 arc, so it moves instead.
    TableRelations relations = relations_with(-0.5, -2, -0.5, -6);
    relations.at(3, 2, kObj) = -0.5;
    EXPECT_EQ(parse(movable, relations), expected({0, 1, 2}, {kRoot, kObj, kObj}));
}

TEST(DepparseConstraints, AtMostFiveRepairs) {
    // Word 1 heads words 2 to 7; each of those heads two words that both want
    // to be its object: six violations, of which five are repaired.
    const std::int64_t n = 20;
    ArcTable arcs(n, -10.0f);
    TableRelations relations(n, -4.0);
    // Words 1 to 7 point at 0 and 1; words 8 to 19 pair up under heads 2 to 7, e.g. (8, 9) under 2
    // and (18, 19) under 7.
    HeadVector heads = {0, 1, 1, 1, 1, 1, 1};
    for (std::int64_t w = 8; w < n; ++w) heads.push_back(2 + (w - 8) / 2);
    for (std::int64_t w = 1; w < n; ++w) {
        arcs.at(w, heads[w - 1]) = -0.5;
        for (std::int64_t h = 0; h < n; ++h) {
            relations.at(w, h, kObj) = -0.5;
            relations.at(w, h, kNmod) = -1.0;
            // Only words 1 to 7 can take root, at -0.25, so they all stay root and none of them
            // joins a group.
            if (w < 8) relations.at(w, h, kRoot) = -0.25;
        }
    }
    RelationLabels labels(7, kRoot);
    // Repairs go in order of first dependent: heads 2 to 6 each keep the even word as object on
    // the tie and relabel the odd one as nmod, while the pair under word 7 is the sixth violation
    // and keeps two objects.
    for (std::int64_t w = 8; w < n; ++w) labels.push_back(w % 2 == 0 || w >= 18 ? kObj : kNmod);
    EXPECT_EQ(parse(arcs, relations), expected(heads, labels));
    // Words 18 and 19 never had rows requested, so the sixth violation was not examined.
    EXPECT_EQ(relations.rows_asked, (std::set<std::int64_t>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST(DepparseConstraints, Errors) {
    const ArcTable arcs = arcs_of(4, {{1, 0, -0.5}, {2, 1, -0.5}, {3, 1, -0.5}});
    const std::string excluded = "head constraints excluded every dependency relation";

    // Word 3 can only be an object, and the object of word 1 is contested.
    TableRelations only_object(4, -8.0);
    only_object.at(2, 1, kObj) = -0.5;
    // Word 3 scores minus infinity in every class but object under word 1, and the parse throws
    // rather than returning a tree.
    for (std::int64_t r = 0; r < kClasses; ++r) only_object.at(3, 1, r) = r == kObj ? -0.5 : -kInf;
    EXPECT_EQ(error_of<DepparseModelError>([&] { parse(arcs, only_object); }), excluded);

    TableRelations no_score(4, -8.0);
    // A NaN in every class of word 2 under its head gives the same error, even though no two words
    // compete for a group here.
    for (std::int64_t r = 0; r < kClasses; ++r) no_score.at(2, 1, r) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(error_of<DepparseModelError>([&] { parse(arcs, no_score); }), excluded);

    // Class 5 (nmod) has no name in a vocabulary of 4 + 2 entries.
    TableRelations unnamed(4, -8.0);
    unnamed.at(3, 1, kNmod) = -0.5;
    // Word 3 picks nmod, class 5, whose id 9 lies past the six names, and parse_tree rejects it.
    const std::vector<std::string> short_names(kNames.begin(), kNames.begin() + 6);
    EXPECT_EQ(error_of<DepparseModelError>([&] { parse(arcs, unnamed, short_names); }),
              "deprel classifier produced an invalid id");
}

}  // namespace

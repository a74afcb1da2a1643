/*
 * Labels a decoded dependency tree with relation classes and repairs heads that carry two or more
 * dependents of one relation group. parse_tree decodes the single-root tree and hands it to
 * resolve_head_constraints. Each round, that function asks find_violations for the violations and
 * repairs only the first one. For every competing dependent it builds a trial: the other
 * dependents' arc rows are replaced by arc score plus best still-allowed relation score, then the
 * table is decoded and labelled again, and the highest-scoring trial wins. ExcludedGroups grows
 * after each repair and is read by all later labelling and steering.
 */
#include "models/depparse/head_constraints.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "lintara/errors.hpp"
#include "lintara/interrupt.hpp"

namespace lintara::detail {

namespace {

// Start value for best_allowed: with strict greater-than, classes scored minus infinity or NaN are
// never chosen.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// Bounds the repair rounds, so a violation may remain once five are spent.
constexpr int kRepairLimit = 5;

[[noreturn]] void every_relation_excluded() {
    throw DepparseModelError("head constraints excluded every dependency relation");
}

// find rather than operator[] leaves the const map unchanged; an arc without an entry forbids
// nothing (mask 0).
std::uint8_t excluded_mask(const ExcludedGroups& excluded, std::int64_t dependent, std::int64_t head) {
    const auto found = excluded.find(arc_key(dependent, head));
    return found == excluded.end() ? 0 : found->second;
}

// The best class of one arc's scores among those whose group is not in
// `forbidden` (a bit set over kRelationGroups): strictly greater than
// everything before it, starting from minus infinity; -1 when none is.
std::int64_t best_allowed(const double* scores, std::span<const std::int8_t> groups, std::uint8_t forbidden) {
    std::int64_t best = -1;
    double best_value = kMinusInfinity;
    for (std::size_t r = 0; r < groups.size(); ++r) {
        // Classes with group -1 are never forbidden; e.g. forbidden 0b101 skips groups 0 and 2 but
        // keeps group 1.
        if (groups[r] >= 0 && (forbidden >> groups[r] & 1) != 0) continue;
        // Strict comparison keeps the lowest class on ties.
        if (scores[r] > best_value) {
            best = static_cast<std::int64_t>(r);
            best_value = scores[r];
        }
    }
    return best;
}

// The relation scores of every word's arc in the tree: R per word, word 1 first.
std::vector<double> tree_relation_scores(const HeadVector& heads, const RelationScoreSource& relations) {
    // One block of R scores per word and none for the root: a 5-node tree with R = 40 needs 160.
    std::vector<double> scores((heads.size() - 1) * static_cast<std::size_t>(relations.classes()));
    relations.score_tree(heads, scores);
    return scores;
}

RelationLabels labels_from_scores(const HeadVector& heads, std::span<const double> scores,
                                  std::span<const std::int8_t> groups, const ExcludedGroups& excluded) {
    const auto n = static_cast<std::int64_t>(heads.size());
    const auto classes = static_cast<std::int64_t>(groups.size());
    RelationLabels labels(static_cast<std::size_t>(n - 1));
    for (std::int64_t w = 1; w < n; ++w) {
        sparse_interruption_point(static_cast<std::uint64_t>(w), kWordsPerInterruptionPoint);
        const std::int64_t best =
            best_allowed(scores.data() + (w - 1) * classes, groups, excluded_mask(excluded, w, heads[w]));
        if (best < 0) every_relation_excluded();
        labels[w - 1] = best;
    }
    return labels;
}

// One alternative tree of a repair.
struct Trial {
    HeadVector heads;
    RelationLabels labels;
    // Sum over words of the arc score and the chosen relation's score, both from the unsteered
    // scores.
    double score = 0.0;
};

}  // namespace

std::optional<std::string_view> relation_group(std::string_view name) {
    if (name == "nsubj" || name == "csubj" || name == "nsubj:pass" || name == "csubj:pass") return kRelationGroups[0];
    if (name == "nsubj:outer" || name == "csubj:outer") return kRelationGroups[1];
    if (name == "obj") return kRelationGroups[2];
    return std::nullopt;
}

std::vector<std::int8_t> relation_groups(std::span<const std::string> deprel_names, std::int64_t classes) {
    // A negative class count gives no entries.
    std::vector<std::int8_t> groups(static_cast<std::size_t>(std::max<std::int64_t>(classes, 0)), -1);
    constexpr auto kReserved = static_cast<std::size_t>(kDepparseReservedRelations);
    // Stops at the end of the vocabulary, so classes without a name keep -1.
    for (std::size_t r = 0; r < groups.size() && r + kReserved < deprel_names.size(); ++r) {
        if (const auto group = relation_group(deprel_names[r + kReserved])) {
            groups[r] = group == kRelationGroups[0] ? 0 : group == kRelationGroups[1] ? 1 : 2;
        }
    }
    return groups;
}

std::vector<Violation> find_violations(const HeadVector& heads, const RelationLabels& labels,
                                       std::span<const std::int8_t> groups) {
    std::vector<Violation> found;
    // The entry of each (head, group) pair in `found`, which keeps the order
    // in which the pairs first occur.
    std::unordered_map<std::uint64_t, std::size_t> entries;
    for (std::size_t w = 1; w < heads.size(); ++w) {
        sparse_interruption_point(w, kWordsPerInterruptionPoint);
        const std::int64_t label = labels[w - 1];
        // Labels outside the class range or without a group cannot conflict and are skipped.
        if (label < 0 || label >= static_cast<std::int64_t>(groups.size()) || groups[label] < 0) continue;
        const std::int8_t group = groups[label];
        const auto [at, added] = entries.try_emplace(
            static_cast<std::uint64_t>(heads[w]) << 8 | static_cast<std::uint8_t>(group), found.size());
        // The entry is made at the pair's first dependent, which fixes the result's order;
        // dependents arrive in increasing order because w only grows.
        if (added) found.push_back({heads[w], std::string(kRelationGroups[group]), {}});
        found[at->second].dependents.push_back(static_cast<std::int64_t>(w));
    }
    std::erase_if(found, [](const Violation& v) { return v.dependents.size() < 2; });
    return found;
}

RelationLabels labels_for_tree(const HeadVector& heads, const RelationScoreSource& relations,
                               std::span<const std::int8_t> groups, const ExcludedGroups& excluded) {
    return labels_from_scores(heads, tree_relation_scores(heads, relations), groups, excluded);
}

std::pair<HeadVector, RelationLabels> resolve_head_constraints(ArcScores arcs,
                                                               const RelationScoreSource& relations,
                                                               HeadVector heads,
                                                               std::span<const std::int8_t> groups) {
    const std::int64_t n = arcs.size();
    const auto classes = static_cast<std::int64_t>(groups.size());
    ExcludedGroups excluded;
    // Nothing is excluded yet, so the first labels are the plain best classes.
    RelationLabels labels = labels_for_tree(heads, relations, groups, excluded);
    // Scratch buffer for score_dependent, reused across dependents and repairs.
    std::vector<double> dependent_scores;

    for (int repair = 0; repair < kRepairLimit; ++repair) {
        // Recomputed every round because a repair can move heads and labels anywhere in the tree.
        const std::vector<Violation> violations = find_violations(heads, labels, groups);
        if (violations.empty()) break;
        const Violation& violation = violations.front();
        const std::int64_t head = violation.head;
        // Recovers the group index from its name by its position in kRelationGroups.
        const auto group = static_cast<std::int8_t>(
            std::find(std::begin(kRelationGroups), std::end(kRelationGroups), violation.group) -
            std::begin(kRelationGroups));
        const std::vector<std::int64_t>& dependents = violation.dependents;

        // Per competing dependent, the arc score plus its best relation still
        // allowed, for every head: made when a trial first needs it, so the
        // errors come in the order of the dependents.
        std::vector<std::vector<double>> steered(dependents.size());
        const auto steered_row = [&](std::size_t index) -> const std::vector<double>& {
            std::vector<double>& row = steered[index];
            // An empty row means this dependent is not scored yet; rows are shared by every trial
            // of this repair, as excluded only changes after the trials.
            if (!row.empty()) return row;
            interruption_point();
            const std::int64_t d = dependents[index];
            // score_dependent writes R scores for each of the n heads.
            dependent_scores.resize(static_cast<std::size_t>(n * classes));
            relations.score_dependent(d, dependent_scores);
            row.resize(static_cast<std::size_t>(n));
            for (std::int64_t h = 0; h < n; ++h) {
                std::uint8_t forbidden = excluded_mask(excluded, d, h);
                // At the contested head this dependent may not take the contested group, so its
                // score there is the best other relation's.
                if (h == head) forbidden |= static_cast<std::uint8_t>(1u << group);
                const double* scores = dependent_scores.data() + h * classes;
                const std::int64_t best = best_allowed(scores, groups, forbidden);
                if (best < 0) every_relation_excluded();
                // Entry = arc score + allowed relation score, so decoding weighs head and label
                // together.
                row[h] = arcs.at(d, h) + scores[best];
            }
            return row;
        };

        std::optional<Trial> kept;
        std::size_t kept_keeper = 0;
        for (std::size_t keeper = 0; keeper < dependents.size(); ++keeper) {
            // A fresh copy per trial; the keeper's row stays unsteered, so it may keep the group
            // at the head.
            ScoreMatrix steered_arcs(arcs);
            for (std::size_t other = 0; other < dependents.size(); ++other) {
                if (other == keeper) continue;
                const std::vector<double>& row = steered_row(other);
                // Row d holds dependent d's scores for every head.
                std::copy(row.begin(), row.end(), steered_arcs.row(dependents[other]));
            }
            Trial trial;
            trial.heads = decode_single_root(std::move(steered_arcs));
            const std::vector<double> scores = tree_relation_scores(trial.heads, relations);
            trial.labels = labels_from_scores(trial.heads, scores, groups, excluded);
            for (std::size_t other = 0; other < dependents.size(); ++other) {
                const std::int64_t d = dependents[other];
                // labels_from_scores does not know this round's exclusion yet, so non-keepers
                // still attached to the head are relabelled with the group forbidden.
                if (other == keeper || trial.heads[d] != head) continue;
                const std::int64_t best =
                    best_allowed(scores.data() + (d - 1) * classes, groups,
                                 excluded_mask(excluded, d, head) | static_cast<std::uint8_t>(1u << group));
                if (best < 0) every_relation_excluded();
                trial.labels[d - 1] = best;
            }
            for (std::int64_t w = 1; w < n; ++w) {
                sparse_interruption_point(static_cast<std::uint64_t>(w), kWordsPerInterruptionPoint);
                // Scored against the original arc table, so trials compare on real arc and
                // relation scores, not steered ones.
                trial.score += arcs.at(w, trial.heads[w]) + scores[(w - 1) * classes + trial.labels[w - 1]];
            }
            // Strict comparison keeps the earliest keeper on ties; the first trial is always
            // taken.
            if (!kept || trial.score > kept->score) {
                kept = std::move(trial);
                kept_keeper = keeper;
            }
        }
        // kept is set, since a violation has at least two dependents.
        heads = std::move(kept->heads);
        labels = std::move(kept->labels);
        for (std::size_t other = 0; other < dependents.size(); ++other) {
            // Only the arcs from non-keepers to this head are marked, so a non-keeper moved to
            // another head later is not bound by it.
            if (other != kept_keeper) excluded[arc_key(dependents[other], head)] |= static_cast<std::uint8_t>(1u << group);
        }
    }
    return {std::move(heads), std::move(labels)};
}

std::vector<LabelledHead> parse_tree(ArcScores arcs, const RelationScoreSource& relations,
                                     std::span<const std::string> deprel_names) {
    const std::vector<std::int8_t> groups = relation_groups(deprel_names, relations.classes());
    // Decoding consumes a separate ScoreMatrix, so arcs stays intact for the repairs.
    HeadVector heads = decode_single_root(ScoreMatrix(arcs));
    RelationLabels labels;
    std::tie(heads, labels) = resolve_head_constraints(arcs, relations, std::move(heads), groups);
    std::vector<LabelledHead> parsed;
    parsed.reserve(labels.size());
    for (std::size_t w = 1; w < heads.size(); ++w) {
        sparse_interruption_point(w, kWordsPerInterruptionPoint);
        // Class to vocabulary id: with four reserved entries, class 0 becomes id 4.
        const std::int64_t id = labels[w - 1] + kDepparseReservedRelations;
        // Catches classes that have no name in deprel_names.
        if (id < 0 || id >= static_cast<std::int64_t>(deprel_names.size())) {
            throw DepparseModelError("deprel classifier produced an invalid id");
        }
        parsed.push_back({static_cast<std::int32_t>(heads[w]), id});
    }
    return parsed;
}

}  // namespace lintara::detail

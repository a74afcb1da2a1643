#pragma once

// Relation labels of a decoded dependency tree, and the repair of trees in
// which one head has several subjects, outer subjects or objects: for the
// first such head, every competing dependent is tried as the one that keeps
// the relation, the tree is decoded again with the others steered away, and
// the best-scoring alternative stays; at most five repairs per sentence.
//
// Relation class r names entry r + kDepparseReservedRelations of the relation
// vocabulary. Relation scores come from a RelationScoreSource, which computes
// them for the arcs asked for, so no table of every arc and relation is ever
// built. Nothing here needs ATen.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/depparse/tree_decoding.hpp"

namespace lintara {

// The relation vocabulary's reserved entries before the first class.
inline constexpr std::int64_t kDepparseReservedRelations = 4;

}  // namespace lintara

namespace lintara::detail {

// The relation log-probabilities of one sentence's arcs, normalised over the
// relation classes of each arc. Nodes as in tree decoding: 0 the root, i the
// i-th word.
class RelationScoreSource {
public:
    virtual ~RelationScoreSource() = default;
    // R, the number of relation classes.
    virtual std::int64_t classes() const = 0;
    // For every word w of a tree (heads as a HeadVector, entry 0 unread), the
    // R scores of the arc heads[w] -> w into out[(w - 1) * R, w * R).
    virtual void score_tree(std::span<const std::int64_t> heads, std::span<double> out) const = 0;
    // The R scores of the arc h -> dependent, for every node h of the
    // sentence, into out[h * R, (h + 1) * R).
    virtual void score_dependent(std::int64_t dependent, std::span<double> out) const = 0;
};

// The group of subjects ("subj"), outer subjects ("subj_outer") or objects
// ("obj") a relation name belongs to, if any.
std::optional<std::string_view> relation_group(std::string_view name);

// Per relation class r < classes, the index of its group in kRelationGroups
// (by the name at r + kDepparseReservedRelations of `deprel_names`), or -1.
// A class without a name (which the classifier must not produce) has no
// group.
inline constexpr std::string_view kRelationGroups[] = {"subj", "subj_outer", "obj"};
std::vector<std::int8_t> relation_groups(std::span<const std::string> deprel_names, std::int64_t classes);

// One head with two or more dependents in one relation group; the dependents
// in increasing order.
struct Violation {
    std::int64_t head = 0;
    std::string group;
    std::vector<std::int64_t> dependents;

    bool operator==(const Violation&) const = default;
};

// The groups each arc may no longer carry, by arc key (dependent << 32 | the
// head's low 32 bits), as a bit set over kRelationGroups. Grows during one
// sentence's repairs.
using ExcludedGroups = std::unordered_map<std::uint64_t, std::uint8_t>;

inline std::uint64_t arc_key(std::int64_t dependent, std::int64_t head) noexcept {
    return (static_cast<std::uint64_t>(dependent) << 32) | static_cast<std::uint32_t>(head);
}

// Labels hold one relation class per word: entry w - 1 for word w.
using RelationLabels = std::vector<std::int64_t>;

// The heads with several dependents of one group, in the order of each
// one's first dependent.
std::vector<Violation> find_violations(const HeadVector& heads, const RelationLabels& labels,
                                       std::span<const std::int8_t> groups);

// Per word w, the best-scoring class of the arc heads[w] -> w that the arc
// may still carry (lowest class on ties; classes scored minus infinity or NaN
// never taken). DepparseModelError "head constraints excluded every
// dependency relation" when an arc has no such class.
RelationLabels labels_for_tree(const HeadVector& heads, const RelationScoreSource& relations,
                               std::span<const std::int8_t> groups, const ExcludedGroups& excluded);

// The tree and labels after at most five repairs of the first violation;
// `arcs` is the sentence's arc table, `heads` its single-root tree. Each
// trial decodes a working copy of the table in double precision, made when
// the trial starts and released when it ends. A violation may remain after
// the fifth repair. Errors as labels_for_tree and decode_single_root.
std::pair<HeadVector, RelationLabels> resolve_head_constraints(ArcScores arcs,
                                                               const RelationScoreSource& relations,
                                                               HeadVector heads,
                                                               std::span<const std::int8_t> groups);

// One word's parse: its head (0 for the root) and the vocabulary id of its
// relation (class + kDepparseReservedRelations).
struct LabelledHead {
    std::int32_t head = 0;
    std::int64_t deprel = 0;

    bool operator==(const LabelledHead&) const = default;
};

// A sentence's parse from its n x n arc log-probabilities (n = words + 1):
// the single-root tree, labelled and repaired; one entry per word. Besides
// the table, one n x n working copy in double precision is alive at a time.
// DepparseModelError "deprel classifier produced an invalid id" when a
// relation class has no name, besides the errors above.
std::vector<LabelledHead> parse_tree(ArcScores arcs, const RelationScoreSource& relations,
                                     std::span<const std::string> deprel_names);

}  // namespace lintara::detail

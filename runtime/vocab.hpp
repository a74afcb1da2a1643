#pragma once

// Vocabularies of a plan's assets.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lintara/json.hpp"
#include "lintara/string_hash.hpp"
#include "runtime/families.hpp"

namespace lintara {

using UnitIds = std::unordered_map<std::string, std::int64_t, detail::StringHash, std::equal_to<>>;

// The id of `unit`, or 1 (the unknown unit's id of every word-level
// vocabulary) when the vocabulary lacks it.
inline std::int64_t id_or_unknown(const UnitIds& vocab, std::string_view unit) {
    const auto found = vocab.find(unit);
    return found == vocab.end() ? 1 : found->second;
}

// How an id that is not an integer is located.
enum class UnitIdPath {
    unit,  // where + "._unit2id.<unit>"
    map,   // where + "._unit2id", as the tokenizer and MWT plans report it
};

// vocab._unit2id: unit -> id, ids neither range- nor contiguity-checked.
// Errors name where + "._unit2id", and a wrong id as `id_path` says.
UnitIds read_unit2id(const detail::JsonValue& vocab, std::string_view where,
                     UnitIdPath id_path = UnitIdPath::unit);

// vocab.lower: false when absent; any other value than a boolean (null
// included) fails at where + ".lower".
bool read_vocab_lower(const detail::JsonValue& vocab, std::string_view where);

// vocab._id2unit: the unit of id i at index i. Errors name where + "._id2unit"
// and where + "._id2unit[]".
std::vector<std::string> read_id2unit(const detail::JsonValue& vocab, std::string_view where);

// Every id of `ids` (units to ids, a UnitIds or another map) must index a
// table of `rows` rows (0 <= id < rows), else the family's
// "<title> vocabulary id is outside its table: '<unit>'", naming the first
// such unit in byte order.
template <class Ids = UnitIds>
void check_unit_ids(const PlanFamily& family, const Ids& ids, std::int64_t rows) {
    const std::string* first = nullptr;
    for (const auto& [unit, id] : ids) {
        if ((id < 0 || id >= rows) && (first == nullptr || unit < *first)) first = &unit;
    }
    if (first != nullptr) {
        family.fail(std::string(family.title) + " vocabulary id is outside its table: '" + *first +
                    "'");
    }
}

}  // namespace lintara

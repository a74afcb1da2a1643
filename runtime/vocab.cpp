// Vocabularies of a plan's assets.

#include "runtime/vocab.hpp"

namespace lintara {

UnitIds read_unit2id(const detail::JsonValue& vocab, std::string_view where,
                     UnitIdPath id_path) {
    const std::string path = std::string(where) + "._unit2id";
    const auto& members = vocab.at("_unit2id", where).as_object(path);
    UnitIds ids;
    ids.reserve(members.size());
    std::string member_path = path;
    if (id_path == UnitIdPath::unit) member_path += '.';
    const std::size_t stem = member_path.size();
    for (const auto& [unit, value] : members) {
        if (id_path == UnitIdPath::unit) {
            member_path.resize(stem);
            member_path += unit;
        }
        ids.emplace(unit, value.as_integer(member_path));
    }
    return ids;
}

bool read_vocab_lower(const detail::JsonValue& vocab, std::string_view where) {
    const detail::JsonValue* lower = vocab.find("lower");
    return lower != nullptr && lower->as_bool(std::string(where) + ".lower");
}

std::vector<std::string> read_id2unit(const detail::JsonValue& vocab, std::string_view where) {
    const std::string path = std::string(where) + "._id2unit";
    const auto& elements = vocab.at("_id2unit", where).as_array(path);
    const std::string element_path = path + "[]";
    std::vector<std::string> units;
    units.reserve(elements.size());
    for (const auto& element : elements) units.push_back(element.as_string(element_path));
    return units;
}

}  // namespace lintara

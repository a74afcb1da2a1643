// The composite XPOS vocabulary: one vocabulary per tag component, stored
// under decimal component keys that JSON keeps in byte order ("10" before
// "2").

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoders/frontend/frontend.hpp"

namespace lintara::detail {

namespace {

constexpr std::string_view kXposPath = "assets.vocab.xpos";

// The component number of a key as strtoull reads it in base 10 (leading
// blanks and a sign accepted, "-1" wrapping), provided it consumes the
// whole key without overflow.
bool component_number(const std::string& key, std::uint64_t& number) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(key.c_str(), &end, 10);
    if (end == key.c_str() || errno == ERANGE || end != key.c_str() + key.size()) return false;
    number = value;
    return true;
}

// The members of xpos.<member>, each read by read_component(value, path),
// ordered by component number; the numbers must run 0, 1, ... without gap or
// repeat. Key errors are met in key order, before the contiguity test.
template <class ReadComponent>
auto read_components(const JsonValue& xpos, std::string_view member, const PlanFamily& family,
                     ReadComponent read_component) {
    using Component = decltype(read_component(xpos, std::string()));
    const std::string member_path = std::string(kXposPath) + "." + std::string(member);
    const JsonValue::Object& object = xpos.at(member, kXposPath).as_object(member_path);

    std::vector<std::pair<std::uint64_t, Component>> numbered;
    numbered.reserve(object.size());
    for (const auto& [key, value] : object) {
        std::uint64_t number = 0;
        if (!component_number(key, number)) {
            family.fail("composite XPOS component keys must be integers");
        }
        numbered.emplace_back(number, read_component(value, member_path + "." + key));
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Component> components;
    components.reserve(numbered.size());
    for (auto& [number, component] : numbered) {
        if (number != components.size()) {
            family.fail("composite XPOS component keys must be contiguous");
        }
        components.push_back(std::move(component));
    }
    return components;
}

}  // namespace

std::vector<std::vector<std::string>> read_composite_xpos_vocab(const JsonValue& xpos) {
    return read_components(xpos, "_id2unit", kPOSFamily,
                           [](const JsonValue& value, const std::string& path) {
                               const JsonValue::Array& units = value.as_array(path);
                               const std::string unit_path = path + "[]";
                               std::vector<std::string> names;
                               names.reserve(units.size());
                               for (const JsonValue& unit : units) {
                                   names.push_back(unit.as_string(unit_path));
                               }
                               return names;
                           });
}

std::vector<UnitIds> read_composite_xpos_unit2id(const JsonValue& xpos) {
    return read_components(xpos, "_unit2id", kDepparseFamily,
                           [](const JsonValue& value, const std::string& path) {
                               const JsonValue::Object& units = value.as_object(path);
                               UnitIds ids;
                               ids.reserve(units.size());
                               for (const auto& [unit, id] : units) {
                                   ids.emplace(unit, id.as_integer(path + "." + unit));
                               }
                               return ids;
                           });
}

std::string read_composite_xpos_separator(const JsonValue& xpos, const PlanFamily& family) {
    if (xpos.at("keyed", kXposPath).as_bool("assets.vocab.xpos.keyed")) {
        family.fail("keyed composite XPOS vocabularies are unsupported");
    }
    return xpos.at("sep", kXposPath).as_string("assets.vocab.xpos.sep");
}

bool read_xpos_ignore(const JsonValue& xpos) {
    const JsonValue* ignore = xpos.find("ignore");
    return ignore != nullptr && !ignore->as_array("assets.vocab.xpos.ignore").empty();
}

}  // namespace lintara::detail

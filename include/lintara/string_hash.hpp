#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace lintara::detail {

// Hashes std::string and std::string_view alike, so maps keyed by strings can
// be searched with a view and no allocation.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace lintara::detail

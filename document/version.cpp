/*
 * Reports the native library's version as a fixed string.
 */
#include "lintara/version.hpp"

namespace lintara {

const char* native_version() noexcept { return "0.1.0"; }

}  // namespace lintara

#pragma once

namespace lintara {

// Version of the native library, as the Python module reports it.
const char* native_version() noexcept;

}  // namespace lintara

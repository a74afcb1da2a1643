#pragma once

// Resident memory of the benchmark process, read from /proc/self/status
// (not getrusage: its maximum would carry the parent's over after exec).

#include <fstream>
#include <sstream>
#include <string>

namespace lintara::bench {

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when absent.
inline long long status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream value(line.substr(field.size() + 1));
            long long kb = 0;
            value >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

// The same field in MB.
inline double status_mb(const std::string& field) {
    return static_cast<double>(status_bytes(field)) / (1024.0 * 1024.0);
}

}  // namespace lintara::bench

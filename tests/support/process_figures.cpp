/*
 * Reads figures of a running process from /proc and raises this process's open-file limit, for
 * tests that measure memory and descriptor use. It also reports whether a sanitizer build makes
 * resident-memory figures meaningless.
 */
#include "support/process_figures.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvantel_helper::testing {

rlim_t raise_open_file_limit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        // The setrlimit result is not checked; the limit is read back so the returned value is
        // what is really in force. For example, wanted 65536 with a hard limit of 4096 returns
        // 4096.
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

std::optional<std::size_t> proc_status_kib(pid_t pid, std::string const& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon in the prefix stops a field from matching a longer field name that starts with
        // it.
        if (!line.starts_with(field + ":")) continue;
        std::istringstream fields(line.substr(field.size() + 1));
        std::size_t kib = 0;
        // A line such as "VmRSS:    1234 kB" yields 1234; the unit is left unread in the stream.
        if (fields >> kib) return kib;
    }
    return std::nullopt;
}

std::size_t open_descriptor_count(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    // A directory that cannot be read, such as that of a process that has gone, gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

bool sanitizer_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace orvantel_helper::testing

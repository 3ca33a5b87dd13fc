/*
 * Raises the process's soft open-file limit as far as the system lets it and reports the limit
 * before and after. The target is the hard limit, capped on Darwin by the per-process sysctl. If
 * the kernel refuses that, Darwin gets a second try at OPEN_MAX (or the hard limit, if lower);
 * other systems fail with the first refusal's errno.
 */
#include "app/open_file_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "util/platform.hpp"

#include "util/text.hpp"

namespace orvantel_helper::app {

namespace {

// Darwin only: kern.maxfilesperproc, or nullopt when the read fails or gives zero or less; nullopt
// everywhere else.
std::optional<rlim_t> per_process_cap() {
#if ORVANTEL_DARWIN
    int value = 0;
    std::size_t size = sizeof value;
    if (::sysctlbyname("kern.maxfilesperproc", &value, &size, nullptr, 0) == 0 && value > 0)
        return static_cast<rlim_t>(value);
#endif
    return std::nullopt;
}

Error errno_error(char const* what, int err) {
    return Error{what, {util::os_error_text(err)}};
}

// With no cap the hard limit is the target; for example, an unlimited hard limit capped at 24576
// gives 24576.
rlim_t open_file_target(rlim_t hard, std::optional<rlim_t> cap) {
    return cap ? std::min(hard, *cap) : hard;
}

} // namespace

Result<OpenFileLimit> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return tl::unexpected(errno_error("cannot read the open-file limit", errno));
    OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
    rlim_t target = open_file_target(limit.rlim_max, per_process_cap());
    if (limit.rlim_cur >= target) return result;

    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        int err = errno;
#if ORVANTEL_DARWIN
        // Older macOS refuses anything above OPEN_MAX for the soft limit.
        limit.rlim_cur = std::min<rlim_t>(OPEN_MAX, limit.rlim_max);
        // The fallback is skipped when it would not raise the soft limit. The error then carries
        // the first setrlimit's errno, not the second's.
        if (limit.rlim_cur <= result.before || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return tl::unexpected(errno_error("cannot raise the open-file limit", err));
#else
        return tl::unexpected(errno_error("cannot raise the open-file limit", err));
#endif
    }
    // The value that was actually set: the target, or the Darwin fallback.
    result.after = limit.rlim_cur;
    return result;
}

} // namespace orvantel_helper::app

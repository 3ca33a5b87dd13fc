/*
 * Picks the user's temporary directory in a fixed order: a non-empty TMPDIR, then the system's
 * non-empty answer, then "/tmp", and trims trailing slashes from the result. The overload that is
 * given the system's answer makes every choice; the other passes in confstr's answer on Darwin and
 * nothing elsewhere.
 */
#include "util/temp_dir.hpp"

#include <unistd.h>

#include "util/env.hpp"
#include "util/platform.hpp"

namespace orvantel_helper::util {

namespace {

std::optional<std::string> system_temp_dir() {
#if ORVANTEL_DARWIN
    std::string buffer(1024, '\0');
    std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size());
    // Zero means confstr failed or has no such name. A count above the buffer size means the
    // answer was cut short. Neither result is used.
    if (n == 0 || n > buffer.size()) return std::nullopt;
    buffer.resize(n - 1); // the count includes the terminating NUL
    return buffer;
#else
    return std::nullopt;
#endif
}

} // namespace

std::string user_temp_dir() { return user_temp_dir(system_temp_dir()); }

std::string user_temp_dir(std::optional<std::string> const& system_dir) {
    std::string dir = "/tmp";
    if (auto tmp = env_text("TMPDIR"); tmp && !tmp->empty())
        dir = *tmp;
    else if (system_dir && !system_dir->empty())
        dir = *system_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

} // namespace orvantel_helper::util

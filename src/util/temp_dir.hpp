#pragma once

#include <optional>
#include <string>

namespace orvantel_helper::util {

// The user's temporary directory, without trailing "/" (a "/" alone stays): TMPDIR when it is set
// to non-empty valid text; else the per-user folder the system names (on Darwin
// confstr(_CS_DARWIN_USER_TEMP_DIR), where the user's other programs write when a launchd agent
// runs without TMPDIR); else "/tmp". Read afresh every call.
std::string user_temp_dir();

// The same with the system's answer given (nothing: the system names none).
std::string user_temp_dir(std::optional<std::string> const& system_dir);

} // namespace orvantel_helper::util

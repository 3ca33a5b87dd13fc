#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace orvantel_helper::testing {

struct TempHomeOptions {
    bool set_env = true;    // ORVANTEL_HOME names path() while the home lives
    bool create = true;     // false: only root() exists, the helper creates path() when it writes
    bool in_memory = false; // on /dev/shm where there is one: for tests that write many files
};

// A fresh helper home for one test: path() is "<root>/home" inside a new directory under the
// system's temporary directory. The destructor gives ORVANTEL_HOME its earlier value back and
// removes root() with everything in it, after giving write access back where a test took it
// away. Tests that need a directory of their own beside the home (an install prefix, a copy of
// the binary) use root(), or another TempHome with set_env off.
class TempHome {
public:
    TempHome() : TempHome(TempHomeOptions{}) {}
    explicit TempHome(TempHomeOptions options);
    ~TempHome();
    TempHome(TempHome const&) = delete;
    TempHome& operator=(TempHome const&) = delete;

    std::filesystem::path const& path() const { return home_; }
    std::filesystem::path const& root() const { return root_; }
    std::filesystem::path operator/(std::string const& name) const { return home_ / name; }
    // Where the helper reads run logs: "<home>/logs/runs".
    std::filesystem::path logs() const { return home_ / "logs" / "runs"; }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::optional<ScopedEnv> env_;
};

} // namespace orvantel_helper::testing

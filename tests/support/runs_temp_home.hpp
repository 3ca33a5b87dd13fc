/*
 * Gives each test its own empty ORVANTEL_HOME: the constructor makes a unique directory under the
 * system's temporary directory and points the variable at it, and the destructor puts the earlier
 * value back (or unsets it) before deleting the whole tree.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvantel_helper::testing {

// A fresh helper home (ORVANTEL_HOME) for one test, removed with everything in it afterwards;
// the variable's earlier value comes back.
class RunsTempHome {
public:
    RunsTempHome() {
        auto pattern =
            (std::filesystem::temp_directory_path() / "orvantel-runs-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        // If mkdtemp fails, path_ stays empty and ORVANTEL_HOME is still set, to that empty path.
        path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
        if (char const* old = std::getenv("ORVANTEL_HOME")) previous_ = old;
        ::setenv("ORVANTEL_HOME", path_.c_str(), 1);
    }
    ~RunsTempHome() {
        if (previous_) ::setenv("ORVANTEL_HOME", previous_->c_str(), 1);
        else ::unsetenv("ORVANTEL_HOME");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    RunsTempHome(RunsTempHome const&) = delete;
    RunsTempHome& operator=(RunsTempHome const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    std::filesystem::path logs() const { return path_ / "logs" / "runs"; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

} // namespace orvantel_helper::testing

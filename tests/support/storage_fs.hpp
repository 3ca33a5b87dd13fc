#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/process.hpp"

// File-system fixtures for the storage tests: environment overrides, throw-away directories and
// helper homes, and small file helpers.
namespace orvantel_helper::testing {

// Sets (or, with nullopt, unsets) an environment variable for the scope and restores the old
// value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A throw-away helper home: ORVANTEL_HOME names "<temp dir>/home", which does not exist yet.
class TempHome {
public:
    TempHome();
    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// Test-side file access, independent of the code under test. Missing files read as nullopt.
std::optional<std::string> file_content(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::string const& content);
mode_t file_mode(std::filesystem::path const& path); // permission bits, links followed
std::vector<std::string> dir_entries(std::filesystem::path const& dir); // sorted names
mode_t current_umask();

// Runs `body` in a child process with the privileges of an ordinary user (uid/gid 65534 when the
// tests run as root, so directory permissions bind) and gives its exit status. The paths the body
// uses must be reachable by that user.
int run_unprivileged(std::function<int()> const& body);

// Gives the tree to the user run_unprivileged runs as (no-op unless root).
void give_to_unprivileged(std::filesystem::path const& root);

} // namespace orvantel_helper::testing

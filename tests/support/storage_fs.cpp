/*
 * Implements the storage fixtures: an override that restores one environment variable, a helper
 * home whose ORVANTEL_HOME names a not-yet-created subdirectory of a TempDir, file reads and
 * writes that bypass the code under test, and child-process helpers that drop from root to uid and
 * gid 65534 so permission checks apply.
 */
#include "support/storage_fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvantel_helper::testing {

namespace fs = std::filesystem;

namespace {
constexpr uid_t unprivileged_id = 65534;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (char const* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// dir_ is declared before env_, so it is built first and its path exists when the override is
// made; the "home" subdirectory itself is not created.
TempHome::TempHome() : env_("ORVANTEL_HOME", dir_.path() + "/home") {}

std::optional<std::string> file_content(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses stop the first iterator argument from being read as a function
    // declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(fs::path const& path, std::string const& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checking the stream after the write turns both a failed open and a failed write into an
    // exception.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

mode_t file_mode(fs::path const& path) {
    struct stat st {};
    // stat follows links; on failure every bit of the result is set, which a mode masked to 07777
    // can never equal.
    if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

std::vector<std::string> dir_entries(fs::path const& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable directory sets ec and yields an empty list instead of throwing.
    for (auto const& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t current_umask() {
    // The mask can only be read by setting one, so a placeholder is set and the old mask put
    // straight back.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

int run_unprivileged(std::function<int()> const& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The group must change first, because once setuid gives up root the process can no longer
        // change its group; a failed switch exits with 125.
        if (::geteuid() == 0 && (::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0))
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    // The wait is retried when a signal interrupts it; a child ended by a signal gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void give_to_unprivileged(fs::path const& root) {
    if (::geteuid() != 0) return;
    ::lchown(root.c_str(), unprivileged_id, unprivileged_id);
    // lchown changes links themselves, not their targets, and the recursive iterator does not
    // descend into directory symlinks by default.
    for (auto const& entry : fs::recursive_directory_iterator(root))
        ::lchown(entry.path().c_str(), unprivileged_id, unprivileged_id);
}

} // namespace orvantel_helper::testing

/*
 * Decides whether files under the helper home belong to this user and whether an opened file leads
 * into the secrets directory. not_own_reason judges a stat result by owner first, then by group
 * and other write bits. report_not_own and report_own share one map from path to the last reason
 * warned about, guarded by a mutex, so each path and reason gives one log line. An atomic flag
 * lets report_own skip the lock until the first warning. is_secret_file resolves where a
 * descriptor points now and compares that, and the inode, with the secrets directory and the two
 * token files.
 */
#include "settings/owned_files.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "settings/paths.hpp"
#include "util/log.hpp"
#include "util/platform.hpp"

namespace orvantel_helper::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "orvantel_helper::settings";

std::mutex reported_mutex;
std::map<std::string, std::string> reported; // path → the reason last warned about
// Set by the first warning and never cleared, so from then on every report_own takes the lock.
std::atomic<bool> any_reported{false};

// The path an open descriptor names now, with every symbolic link resolved; empty when the system
// cannot tell.
fs::path path_of(int fd, fs::path const& opened_as) {
    std::error_code ec;
#if ORVANTEL_HAS_PROC_SELF_FD
    // Reads the link for the descriptor itself, so it reflects the file actually opened rather
    // than whatever the name points to now.
    auto resolved = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (!ec) return resolved;
#else
    (void)fd;
#endif
    // Fallback: resolves the name again, not the descriptor; any error yields an empty path, which
    // the caller treats as secret.
    auto canonical = fs::canonical(opened_as, ec);
    return ec ? fs::path() : canonical;
}

bool same_file(struct stat const& st, fs::path const& other) {
    struct stat o {};
    // Identity is device plus inode; a failed stat, such as a missing token file, counts as a
    // different file.
    return ::stat(other.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

} // namespace

std::optional<std::string> not_own_reason(struct stat const& st) {
    // Owner is checked before the mode bits, so a foreign file that is also group-writable reports
    // its uid.
    if (st.st_uid != ::geteuid()) return fmt::format("owned by uid {}", st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("writable by other users");
    return std::nullopt;
}

void report_not_own(fs::path const& path, std::string const& reason) {
    {
        std::lock_guard lock(reported_mutex);
        auto [it, added] = reported.try_emplace(path.native(), reason);
        // The same reason again stays silent; a new reason overwrites the entry and logs once
        // more.
        if (!added && it->second == reason) return;
        it->second = reason;
        any_reported.store(true, std::memory_order_relaxed);
    }
    // Logged after the lock is released, so a slow log sink does not block other reporters.
    log::warn(log_target,
              "ignoring {}: {}; it must belong to this user and be writable by no one else",
              path.native(), reason);
}

void report_own(fs::path const& path) {
    if (!any_reported.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(reported_mutex);
    reported.erase(path.native());
}

bool is_secret_file(int fd, fs::path const& opened_as) {
    struct stat st {};
    // Every case where the file cannot be identified returns true, treating it as secret.
    if (::fstat(fd, &st) != 0) return true;
    auto const resolved = path_of(fd, opened_as);
    if (resolved.empty()) return true;
    // The usual case: no link on the way, one name. opened_as is never under secrets/ itself.
    if (resolved == opened_as && st.st_nlink <= 1) return false;
    std::error_code ec;
    auto const secrets = fs::weakly_canonical(secrets_dir(), ec);
    if (ec) return true;
    // Compares path components: with secrets "/h/.orvantel/secrets", "/h/.orvantel/secrets/token"
    // matches every component and is inside, while "/h/.orvantel/secretsX/a" differs at
    // "secretsX".
    auto const inside = std::mismatch(secrets.begin(), secrets.end(), resolved.begin(),
                                      resolved.end());
    if (inside.first == secrets.end()) return true;
    // Outside the directory, only a multiply linked file is checked, and only by inode against the
    // two token files.
    return st.st_nlink > 1 && (same_file(st, secrets_token()) || same_file(st, ai_gateway_token()));
}

} // namespace orvantel_helper::settings

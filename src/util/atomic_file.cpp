#include "util/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/platform.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace orvantel_helper::util {

namespace fs = std::filesystem;

namespace {

// Deep enough for any sane chain of links, as the kernel's own limit.
constexpr int max_link_hops = 40;
constexpr int max_temp_attempts = 8;
constexpr std::size_t temp_random_bytes = 6;
constexpr std::size_t temp_random_digits = 2 * temp_random_bytes;
constexpr std::string_view temp_marker = ".tmp";

Error errno_error(int err) { return Error{os_error_text(err), {}}; }

// Follows a chain of symbolic links to the path that is finally opened. A missing last component
// ends the chain (a dangling link is replaced at the place it points to).
Result<fs::path> resolve_symlinks(fs::path path) {
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return tl::unexpected(Error{os_error_text(ec), {}});
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return tl::unexpected(errno_error(ELOOP));
}

// Closes and removes the temporary file unless the rename has consumed it.
class TempFile {
public:
    TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    fs::path const& path() const { return path_; }

    // Closes the descriptor; close can report a deferred write error, so it is checked.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void commit() { committed_ = true; }

private:
    int fd_;
    fs::path path_;
    bool committed_ = false;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Flushes the file's data to the storage device, not only to the drive's cache where the
// platform makes a difference.
bool flush_to_disk(int fd) {
#if ORVANTEL_DARWIN
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

// Makes the rename itself durable. Failure is ignored: the new content is already in place and
// some file systems refuse to sync a directory.
void flush_directory(fs::path const& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

bool is_random_part(std::string_view text) {
    return text.size() == temp_random_digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A pid as the writer prints it: decimal, no sign, no leading zero. Zero and negative numbers
// never parse, as kill() would read them as process groups.
std::optional<pid_t> parse_pid(std::string_view text) {
    if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

// A process we may not signal (another user's) still exists; only ESRCH says it is gone. A pid
// reused since the writer died keeps its file until that process ends too, which errs on the
// side of keeping.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

} // namespace

Result<void> replace_file(fs::path const& path, std::string_view contents, FileMode mode) {
    auto resolved = resolve_symlinks(path);
    if (!resolved) return tl::unexpected(resolved.error());
    fs::path const& target = *resolved;
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return tl::unexpected(errno_error(EISDIR));
    bool keep_old = mode == FileMode::KeepExisting && exists;
    // A new settings file may be read by others (0644, less the umask) but never written: a file
    // others can write is not trusted when read back. Everything else starts private so no byte
    // is ever readable by others before its final mode is set.
    mode_t create_mode = mode == FileMode::KeepExisting && !exists ? 0644 : 0600;

    int fd = -1;
    fs::path temp_path;
    for (int attempt = 0; attempt < max_temp_attempts && fd < 0; ++attempt) {
        temp_path =
            dir / temp_name(target.filename().native(), ::getpid(), random_hex(temp_random_bytes));
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    create_mode);
        if (fd < 0 && errno != EEXIST) return tl::unexpected(errno_error(errno));
    }
    if (fd < 0) return tl::unexpected(errno_error(EEXIST));
    TempFile temp(fd, temp_path);

    // The umask may have taken bits the owner needs; set the exact mode before any byte.
    if (mode == FileMode::Private && ::fchmod(temp.fd(), 0600) != 0)
        return tl::unexpected(errno_error(errno));
    if (!write_all(temp.fd(), contents)) return tl::unexpected(errno_error(errno));
    if (keep_old) {
        // Giving the file to another owner needs privileges we usually lack; the mode is kept
        // either way. Ownership goes first because a change of owner can clear mode bits.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(temp.fd(), old.st_uid, old.st_gid);
        if (::fchmod(temp.fd(), old.st_mode & 07777) != 0)
            return tl::unexpected(errno_error(errno));
    }
    if (!flush_to_disk(temp.fd())) return tl::unexpected(errno_error(errno));
    if (!temp.close()) return tl::unexpected(errno_error(errno));
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return tl::unexpected(errno_error(errno));
    temp.commit();
    flush_directory(dir);
    return {};
}

std::string temp_name(std::string_view target_name, pid_t pid, std::string_view random) {
    return fmt::format(".{}{}.{}.{}", target_name, temp_marker, pid, random);
}

std::optional<TempName> parse_temp_name(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    name.remove_prefix(1);

    // ".<target>.tmp.<pid>.<random>"
    if (auto dot = name.rfind('.');
        dot != std::string_view::npos && is_random_part(name.substr(dot + 1))) {
        auto head = name.substr(0, dot);
        if (auto pid_dot = head.rfind('.'); pid_dot != std::string_view::npos) {
            auto pid = parse_pid(head.substr(pid_dot + 1));
            auto stem = head.substr(0, pid_dot);
            if (pid && stem.size() > temp_marker.size() && stem.ends_with(temp_marker))
                return TempName{std::string(stem.substr(0, stem.size() - temp_marker.size())), pid};
        }
    }
    // ".<target>.<random>.tmp", from writers that did not yet name their pid
    if (name.ends_with(temp_marker)) {
        auto head = name.substr(0, name.size() - temp_marker.size());
        auto dot = head.rfind('.');
        if (dot != std::string_view::npos && dot > 0 && is_random_part(head.substr(dot + 1)))
            return TempName{std::string(head.substr(0, dot)), std::nullopt};
    }
    return std::nullopt;
}

std::vector<fs::path> remove_stale_temporaries(std::span<fs::path const> targets) {
    // Directory → the names of the targets whose temporaries may lie there.
    std::map<fs::path, std::set<std::string, std::less<>>> wanted;
    auto want = [&wanted](fs::path const& target) {
        if (target.filename().empty()) return;
        fs::path dir = target.parent_path();
        if (dir.empty()) dir = ".";
        wanted[dir.lexically_normal()].insert(target.filename().native());
    };
    for (auto const& target : targets) {
        want(target);
        // The writer replaces a link's final target in that file's own directory.
        if (auto resolved = resolve_symlinks(target); resolved && *resolved != target)
            want(*resolved);
    }

    std::vector<fs::path> removed;
    for (auto const& [dir, names] : wanted) {
        std::vector<fs::path> stale;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            auto parsed = parse_temp_name(it->path().filename().native());
            if (!parsed || !names.contains(parsed->target)) continue;
            if (parsed->pid && process_alive(*parsed->pid)) continue;
            stale.push_back(it->path());
        }
        for (auto const& path : stale) {
            // The writer creates its temporaries as regular files (O_EXCL, O_NOFOLLOW); a link or
            // a directory of that name is not one of them.
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlink(path.c_str()) == 0) removed.push_back(path);
        }
    }
    return removed;
}

} // namespace orvantel_helper::util

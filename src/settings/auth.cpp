#include "settings/auth.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/owned_files.hpp"
#include "util/cached_read.hpp"
#include "settings/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace orvantel_helper::settings {

namespace fs = std::filesystem;

namespace {

Error io_error(std::error_code ec) { return Error{util::os_error_text(ec), {}}; }
Error errno_error(int err) { return Error{util::os_error_text(err), {}}; }

// A token is short; a file past this is no token (and is never read whole).
constexpr std::size_t max_token_bytes = 4096;

// Where a read made only from the kernel's caches stops: the ordinary read must decide.
tl::unexpected<util::ReadFileError> would_wait() {
    return tl::unexpected(util::ReadFileError{util::ReadFileError::Kind::WouldWait, 0});
}

// Opens a path; with `cached_only`, only from the directory cache, -1 with a would-wait errno
// otherwise.
int open_path(int dirfd, char const* path, int flags, bool cached_only) {
    return cached_only ? util::open_without_waiting(dirfd, path, flags)
                       : ::openat(dirfd, path, flags);
}

// The secrets directory when it is the user's own, opened: nothing when it is missing, and a
// warning (once) when it belongs to someone else or others may write it.
Result<std::optional<int>, util::ReadFileError> open_own_secrets_dir(bool cached_only = false) {
    auto const dir = secrets_dir();
    int fd = open_path(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, cached_only);
    if (fd < 0) {
        if (cached_only && util::would_wait_errno(errno)) return would_wait();
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (auto why = not_own_reason(st)) {
        ::close(fd);
        report_not_own(dir, *why);
        return std::nullopt;
    }
    report_own(dir);
    return fd;
}

// Any failure reads as no token, and nothing is logged but a file that is not the user's own: a
// stored value that cannot be read is simply absent. The file is opened inside the directory that
// was checked, so the directory cannot be swapped in between. With `cached_only` the read is made
// from the kernel's caches alone and fails with WouldWait where it would wait for a disk.
Result<std::optional<std::string>, util::ReadFileError> read_token_file(fs::path const& path,
                                                                        bool cached_only) {
    auto dir = open_own_secrets_dir(cached_only);
    if (!dir) return tl::unexpected(dir.error());
    if (!*dir) return std::nullopt;
    int fd = open_path(**dir, path.filename().c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, cached_only);
    int const open_error = errno;
    ::close(**dir);
    if (fd < 0) {
        if (cached_only && util::would_wait_errno(open_error)) return would_wait();
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    util::ReadFileOptions options;
    options.own_only = true;
    options.max_bytes = max_token_bytes;
    options.cached_only = cached_only;
    auto content = util::read_open_file(fd, options);
    if (!content) {
        using Kind = util::ReadFileError::Kind;
        auto const kind = content.error().kind;
        if (kind == Kind::WouldWait) return would_wait();
        if (kind == Kind::NotOwned || kind == Kind::WritableByOthers) {
            struct stat st {};
            if (::fstat(fd, &st) == 0)
                if (auto why = not_own_reason(st)) report_not_own(path, *why);
        }
        return std::nullopt;
    }
    report_own(path);
    if (!util::is_valid_utf8(*content)) return std::nullopt;
    auto token = util::trim_white_space(*content);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// The blocking read: it never answers WouldWait.
std::optional<std::string> read_token_file(fs::path const& path) {
    auto token = read_token_file(path, false);
    return token ? std::move(*token) : std::nullopt;
}

Error not_own_error(fs::path const& path, std::string const& why) {
    return Error{fmt::format("{} is not this user's own ({})", path.native(), why), {}};
}

// Creates "secrets" (mode 0700 when created here, so no other user can even list the token
// names) and any missing parent above it with the default permissions. An existing directory must
// be the user's own, or nothing is written into it.
Result<void> ensure_secrets_dir() {
    fs::path dir = secrets_dir();
    std::error_code ec;
    if (auto parent = dir.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return tl::unexpected(io_error(ec));
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have cleared owner bits; the directory must stay usable by its owner.
        if (::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(errno_error(errno));
        return {};
    }
    if (errno != EEXIST) return tl::unexpected(errno_error(errno));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return tl::unexpected(errno_error(errno));
    if (auto why = not_own_reason(st)) {
        report_not_own(dir, *why);
        return tl::unexpected(not_own_error(dir, *why));
    }
    return {};
}

// An existing token file (the file a link names) that is not the user's own is not replaced.
Result<void> ensure_own_or_absent(fs::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (auto why = not_own_reason(st)) {
        report_not_own(path, *why);
        return tl::unexpected(not_own_error(path, *why));
    }
    return {};
}

Result<void> store_token_file(fs::path const& path, std::string const& token) {
    if (auto dir = ensure_secrets_dir(); !dir) return dir;
    if (auto own = ensure_own_or_absent(path); !own) return own;
    return util::replace_file(path, token, util::FileMode::Private);
}

} // namespace

std::optional<std::string> read_token() { return read_token_file(secrets_token()); }

boost::asio::awaitable<std::optional<std::string>> read_token_without_blocking() {
    auto read = [](bool cached_only) { return read_token_file(secrets_token(), cached_only); };
    auto token = co_await util::read_cached_else_pool(read);
    co_return token ? std::move(*token) : std::nullopt;
}

std::optional<std::string> read_ai_gateway_token() { return read_token_file(ai_gateway_token()); }

Result<void> store_token(std::string const& token) {
    return store_token_file(secrets_token(), token);
}

Result<void> store_ai_gateway_token(std::string const& token) {
    return store_token_file(ai_gateway_token(), token);
}

Result<void> delete_ai_gateway_token() {
    // Nothing is removed from a secrets directory that is not the user's own.
    if (auto dir = open_own_secrets_dir(); dir && *dir) {
        ::close(**dir);
    } else {
        struct stat st {};
        if (::stat(secrets_dir().c_str(), &st) != 0) return {}; // no directory, no file
        auto why = not_own_reason(st);
        return tl::unexpected(not_own_error(secrets_dir(), why.value_or("unreadable")));
    }
    if (::unlink(ai_gateway_token().c_str()) == 0 || errno == ENOENT) return {};
    return tl::unexpected(errno_error(errno));
}

} // namespace orvantel_helper::settings

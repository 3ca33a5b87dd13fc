#include "util/read_file.hpp"

#include <algorithm>
#include <limits>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/platform.hpp"
#if ORVANTEL_HAS_CACHED_READ
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#endif

#include "util/text.hpp"

namespace orvantel_helper::util {

namespace {

using Kind = ReadFileError::Kind;

tl::unexpected<ReadFileError> os_failure(int code) {
    return tl::unexpected(ReadFileError{code == ENOENT ? Kind::NotFound : Kind::Os, code});
}

tl::unexpected<ReadFileError> failure(Kind kind) { return tl::unexpected(ReadFileError{kind, 0}); }

// openat2 with RESOLVE_CACHED: the lookup fails with EAGAIN rather than read a directory from disk.
int open_resolved_in_cache(int dirfd, char const* path, int flags) {
#if ORVANTEL_HAS_CACHED_READ
    open_how how{};
    how.resolve = RESOLVE_CACHED;
    how.flags = static_cast<std::uint64_t>(flags);
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
    (void)dirfd;
    (void)path;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// Opens `path` for reading only if every component of it is in the directory cache and it names a
// regular file. The path is first opened as a path only, which opens nothing: a FIFO opened for
// reading, even for a moment, lets a writer waiting on it go on, and its writes then find no
// reader. O_NONBLOCK covers a FIFO put in its place between the two calls. O_NOATIME: a read that
// changes no inode starts no journal transaction (a file of another owner is refused with EPERM,
// and read the ordinary way).
int open_cached(char const* path) {
#if ORVANTEL_HAS_CACHED_READ
    int const probe = open_resolved_in_cache(AT_FDCWD, path, O_PATH | O_CLOEXEC);
    if (probe < 0) return -1;
    struct stat st {};
    int const stat_result = ::fstat(probe, &st);
    int const stat_error = errno;
    ::close(probe);
    if (stat_result != 0 || !S_ISREG(st.st_mode)) {
        errno = stat_result != 0 ? stat_error : EAGAIN;
        return -1;
    }
    return open_resolved_in_cache(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
#else
    (void)path;
    errno = ENOSYS;
    return -1;
#endif
}

// A read at the file's offset; with `cached_only`, only of bytes already in the page cache (a
// short count when only some are, EAGAIN when none).
ssize_t read_some(int fd, char* into, std::size_t size, bool cached_only) {
#if ORVANTEL_HAS_CACHED_READ
    if (cached_only) {
        iovec part{into, size};
        return ::preadv2(fd, &part, 1, -1, RWF_NOWAIT);
    }
#endif
    if (cached_only) {
        errno = ENOSYS;
        return -1;
    }
    return ::read(fd, into, size);
}

// Reads a pipe or a device within the bounds of `options`, keeping the last tail_bytes of what it
// read: to its end, or until the byte or time bound is reached, whichever comes first. The
// descriptor is made non-blocking, so the thread waits only in poll, and never past the bound.
Result<std::string, ReadFileError> read_stream(int fd, ReadFileOptions const& options) {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return os_failure(errno);
    auto const max_bytes =
        options.stream_max_bytes > 0 ? options.stream_max_bytes : std::numeric_limits<std::size_t>::max();
    auto const keep = options.tail_bytes.value_or(std::numeric_limits<std::size_t>::max());
    bool const timed = options.stream_time_limit.count() > 0;
    struct stat st {};
    bool const fifo = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    auto const deadline = std::chrono::steady_clock::now() + options.stream_time_limit;
    std::string content;
    std::size_t total = 0;
    char buffer[16 * 1024];
    while (total < max_bytes) {
        auto const n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - total));
        if (n > 0) {
            auto const got = static_cast<std::size_t>(n);
            total += got;
            content.append(buffer, got);
            if (content.size() > keep && content.size() >= 2 * keep + sizeof buffer)
                content.erase(0, content.size() - keep);
            if (timed && std::chrono::steady_clock::now() >= deadline) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_failure(errno);
        // The end of a device; for a pipe, only once a writer has come and gone: a pipe opened
        // before its writer reads as ended until the writer opens it, so wait for one.
        if (n == 0 && !fifo) break;
        int wait_ms = -1;
        if (timed) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        }
        pollfd ready{fd, POLLIN, 0};
        int const polled = ::poll(&ready, 1, wait_ms);
        if (polled < 0 && errno != EINTR) return os_failure(errno);
        if (polled == 0) break; // the time bound
        // Hung up with nothing more to read: every writer has closed the pipe.
        if (polled > 0 && (ready.revents & POLLIN) == 0 && (ready.revents & POLLHUP) != 0) break;
    }
    if (content.size() > keep) content.erase(0, content.size() - keep);
    return content;
}

} // namespace

bool would_wait_errno(int code) {
    // Not cached, or a kernel or file system without the feature (O_NOATIME on a file of another
    // owner: EPERM): the ordinary read decides.
    return code == EAGAIN || code == EWOULDBLOCK || code == ENOSYS || code == EINVAL ||
           code == EOPNOTSUPP || code == EPERM;
}

int open_without_waiting(int dirfd, char const* path, int flags) {
#if ORVANTEL_HAS_CACHED_READ
    // As in open_cached: no atime update, so no journal transaction to wait for.
    flags |= O_NOATIME;
#endif
    return open_resolved_in_cache(dirfd, path, flags);
}

std::string ReadFileError::message() const {
    switch (kind) {
    case Kind::NotFound:
    case Kind::Os: return os_error_text(code);
    case Kind::NotRegular: return "not a regular file";
    case Kind::NotOwned: return "not owned by the current user";
    case Kind::WritableByOthers: return "writable by other users";
    case Kind::TooLarge: return "file too large";
    case Kind::WouldWait: return "not in the kernel's caches";
    case Kind::Refused: return "refused";
    }
    return os_error_text(code);
}

Result<std::string, ReadFileError> read_file(std::filesystem::path const& path,
                                             ReadFileOptions const& options) {
    int fd = -1;
    if (options.cached_only) {
        fd = open_cached(path.c_str());
        if (fd < 0) return would_wait_errno(errno) ? failure(Kind::WouldWait) : os_failure(errno);
    } else {
        bool const no_wait = options.regular_only || options.stream_time_limit.count() > 0;
        int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (no_wait ? O_NONBLOCK : 0);
        fd = ::open(path.c_str(), flags);
        if (fd < 0) return os_failure(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (options.refuse != nullptr && options.refuse(fd, path)) return failure(Kind::Refused);
    return read_open_file(fd, options);
}

Result<std::string, ReadFileError> read_open_file(int fd, ReadFileOptions const& options) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure(errno);
    bool const regular = S_ISREG(st.st_mode);
    // A pipe or a device may make a read wait whatever the caches hold.
    if (options.cached_only && !regular) return failure(Kind::WouldWait);
    if (options.regular_only) {
        if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
        if (!regular) return failure(Kind::NotRegular);
    }
    if (options.own_only) {
        if (st.st_uid != ::geteuid()) return failure(Kind::NotOwned);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return failure(Kind::WritableByOthers);
    }
    auto const size = static_cast<std::uintmax_t>(st.st_size);
    if (regular && size > options.max_bytes) return failure(Kind::TooLarge);
    if (!regular && (options.stream_max_bytes > 0 || options.stream_time_limit.count() > 0))
        return read_stream(fd, options);

    std::size_t const keep = options.tail_bytes.value_or(std::numeric_limits<std::size_t>::max());
    if (regular && size > keep) {
        if (::lseek(fd, st.st_size - static_cast<off_t>(keep), SEEK_SET) < 0)
            return os_failure(errno);
    }
    // Read to the end (a file that grew meanwhile, or one whose size says nothing), keeping at
    // most the last `keep` bytes once they are known to be the tail. The bytes a regular file is
    // expected to hold are read straight into the string, in one call (a 64 KiB log tail took
    // five reads and a copy through the buffer); anything after them goes through the buffer.
    std::size_t const expected =
        regular ? static_cast<std::size_t>(std::min<std::uintmax_t>(size, keep)) : 0;
    std::string content;
    content.reserve(expected);
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = 0;
        if (content.size() < expected) {
            auto const used = content.size();
            content.resize(expected);
            n = read_some(fd, content.data() + used, expected - used, options.cached_only);
            content.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        } else {
            n = read_some(fd, buffer, sizeof buffer, options.cached_only);
            if (n > 0) content.append(buffer, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (options.cached_only && would_wait_errno(errno)) return failure(Kind::WouldWait);
            return os_failure(errno);
        }
        if (n == 0) break;
        if (content.size() > options.max_bytes) return failure(Kind::TooLarge);
        if (options.tail_bytes && content.size() >= 2 * keep + sizeof buffer)
            content.erase(0, content.size() - keep);
    }
    if (content.size() > keep) content.erase(0, content.size() - keep);
    return content;
}

} // namespace orvantel_helper::util

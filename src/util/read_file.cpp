#include "util/read_file.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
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

// What a cached-only call answers when the kernel refused it (not cached, or a kernel or file
// system without the feature) rather than the file's own error: the ordinary read decides.
bool refused_by_kernel(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == ENOSYS || code == EINVAL ||
           code == EOPNOTSUPP || code == EPERM;
}

// Opens `path` for reading only if every component of it is in the directory cache and it names a
// regular file. The path is first opened as a path only, which opens nothing: a FIFO opened for
// reading, even for a moment, lets a writer waiting on it go on, and its writes then find no
// reader. O_NONBLOCK covers a FIFO put in its place between the two calls. O_NOATIME: a read that
// changes no inode starts no journal transaction (a file of another owner is refused with EPERM,
// and read the ordinary way).
int open_cached(char const* path) {
#if ORVANTEL_HAS_CACHED_READ
    open_how how{};
    how.resolve = RESOLVE_CACHED;
    how.flags = O_PATH | O_CLOEXEC;
    int const probe = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (probe < 0) return -1;
    struct stat st {};
    int const stat_result = ::fstat(probe, &st);
    int const stat_error = errno;
    ::close(probe);
    if (stat_result != 0 || !S_ISREG(st.st_mode)) {
        errno = stat_result != 0 ? stat_error : EAGAIN;
        return -1;
    }
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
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

} // namespace

std::string ReadFileError::message() const {
    switch (kind) {
    case Kind::NotFound:
    case Kind::Os: return os_error_text(code);
    case Kind::NotRegular: return "not a regular file";
    case Kind::NotOwned: return "not owned by the current user";
    case Kind::WritableByOthers: return "writable by other users";
    case Kind::TooLarge: return "file too large";
    case Kind::WouldWait: return "not in the kernel's caches";
    }
    return os_error_text(code);
}

Result<std::string, ReadFileError> read_file(std::filesystem::path const& path,
                                             ReadFileOptions const& options) {
    int fd = -1;
    if (options.cached_only) {
        fd = open_cached(path.c_str());
        if (fd < 0) return refused_by_kernel(errno) ? failure(Kind::WouldWait) : os_failure(errno);
    } else {
        int flags = O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0);
        fd = ::open(path.c_str(), flags);
        if (fd < 0) return os_failure(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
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
            if (options.cached_only && refused_by_kernel(errno)) return failure(Kind::WouldWait);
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

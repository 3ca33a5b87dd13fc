#include "util/read_file.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/text.hpp"

namespace orvantel_helper::util {

namespace {

using Kind = ReadFileError::Kind;

tl::unexpected<ReadFileError> os_failure(int code) {
    return tl::unexpected(ReadFileError{code == ENOENT ? Kind::NotFound : Kind::Os, code});
}

tl::unexpected<ReadFileError> failure(Kind kind) { return tl::unexpected(ReadFileError{kind, 0}); }

} // namespace

std::string ReadFileError::message() const {
    switch (kind) {
    case Kind::NotFound:
    case Kind::Os: return os_error_text(code);
    case Kind::NotRegular: return "not a regular file";
    case Kind::NotOwned: return "not owned by the current user";
    case Kind::WritableByOthers: return "writable by other users";
    case Kind::TooLarge: return "file too large";
    }
    return os_error_text(code);
}

Result<std::string, ReadFileError> read_file(std::filesystem::path const& path,
                                             ReadFileOptions const& options) {
    int flags = O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return os_failure(errno);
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
            n = ::read(fd, content.data() + used, expected - used);
            content.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        } else {
            n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) content.append(buffer, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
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

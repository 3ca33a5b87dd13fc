#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace orvantel_helper::util {

// What a read accepts. The defaults read any regular file whole.
struct ReadFileOptions {
    // Refuse anything but a regular file before reading a byte; the path is opened without
    // blocking, so a FIFO or a device planted there never stalls the caller. Off: whatever the
    // path names is read through to its end (a log may be a pipe).
    bool regular_only = true;
    // Refuse a file that belongs to another user or that others may write (group or other write
    // bits), for paths in directories every user shares.
    bool own_only = false;
    // Refuse a file longer than this.
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    // Keep only the last this many bytes. A regular file is read from that point on, so the cost
    // does not depend on its size; anything else is read through, keeping a bounded tail.
    std::optional<std::size_t> tail_bytes;
    // Answer only from what the kernel already holds in memory: the path's lookup from its
    // directory cache and the bytes from its page cache, so the call never waits for a disk and
    // may run on a server thread. Where an answer would need the disk, or the path names anything
    // but a regular file, the read fails with WouldWait and the caller reads it the ordinary way
    // off the server threads. Linux only; elsewhere every such read fails with WouldWait.
    bool cached_only = false;
    // For anything but a regular file (a pipe, a device): read at most this many bytes and for at
    // most this long, then stop and keep what was read, so a writer that never ends (a link to
    // /dev/zero) or never writes cannot hold the reading thread. The path is then opened without
    // blocking too. No bound when zero.
    std::size_t stream_max_bytes = 0;
    std::chrono::milliseconds stream_time_limit{0};
    // Called with the opened descriptor and the path it was opened as (empty for read_open_file)
    // before a byte is read; true refuses the file (Refused).
    bool (*refuse)(int fd, std::filesystem::path const& opened_as) = nullptr;
};

struct ReadFileError {
    enum class Kind {
        NotFound,
        Os,
        NotRegular,
        NotOwned,
        WritableByOthers,
        TooLarge,
        WouldWait,
        Refused,
    };
    Kind kind = Kind::Os;
    int code = 0; // the error number, for NotFound and Os

    // "No such file or directory (os error 2)", "not a regular file",
    // "not owned by the current user", "writable by other users", "file too large",
    // "not in the kernel's caches", "refused".
    std::string message() const;
    // A cached-only read that must be made the ordinary way, off the server threads.
    bool would_wait() const { return kind == Kind::WouldWait; }
};

// The content of the file at `path`, as `options` allow. Blocking, unless `cached_only`: run it
// off the server threads.
Result<std::string, ReadFileError> read_file(std::filesystem::path const& path,
                                             ReadFileOptions const& options = {});

// Opens `path` (relative to the directory `dirfd`, or AT_FDCWD) with `flags` only when every
// component of it is in the kernel's directory cache, so the call never waits for a disk: -1 with
// errno set otherwise, would_wait_errno(errno) when the ordinary open must decide. Where the
// platform has no such open, every call fails that way. A path of another owner fails too (it is
// opened without updating its access time, which only its owner may ask).
int open_without_waiting(int dirfd, char const* path, int flags);

// Whether an errno from a cached-only call means "not cached, or not supported here" rather than
// the file's own error.
bool would_wait_errno(int code);

// The same for a file the caller has opened itself (with O_NOFOLLOW, or relative to a directory
// it has checked): the checks apply to what the descriptor names. The descriptor stays open.
Result<std::string, ReadFileError> read_open_file(int fd, ReadFileOptions const& options = {});

} // namespace orvantel_helper::util

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

// Whole-file reads and atomic whole-file replacement. A replaced file is never seen torn: readers
// find either the old content or the new, and a failed write leaves the old file whole and no
// temporary file behind. All calls block; run them off the server threads.
namespace orvantel_helper::util {

// How the replacing file's permissions are chosen.
enum class FileMode {
    // Mode 0600 from creation on, whatever the old file had (secrets).
    Private,
    // An existing target keeps its mode and, where permitted, its owner; a new file gets the
    // default permissions (0666 less the umask).
    KeepExisting,
};

// The text of an I/O error as reported to callers: "Permission denied (os error 13)".
std::string io_error_text(std::error_code ec);

// The whole content of a regular file. Nothing when it does not exist; an error when it cannot
// be read or is not a regular file (a FIFO or a device is never opened for a blocking read).
Result<std::optional<std::string>> read_file(std::filesystem::path const& path);

// Replaces `path` with `contents`: a temporary file in the target's directory is created
// exclusively, written, flushed to disk and renamed over the target, and the directory is
// flushed. A symbolic link at `path` is followed and the file it names is replaced in its own
// directory, so the link survives. The target's directory must exist.
Result<void> replace_file(std::filesystem::path const& path, std::string_view contents,
                          FileMode mode);

} // namespace orvantel_helper::util

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

// Atomic whole-file replacement. A replaced file is never seen torn: readers (util/read_file.hpp)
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

// Replaces `path` with `contents`: a temporary file in the target's directory is created
// exclusively, written, flushed to disk and renamed over the target, and the directory is
// flushed. A symbolic link at `path` is followed and the file it names is replaced in its own
// directory, so the link survives. The target's directory must exist.
Result<void> replace_file(std::filesystem::path const& path, std::string_view contents,
                          FileMode mode);

} // namespace orvantel_helper::util

#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "util/result.hpp"

// Atomic whole-file replacement. A replaced file is never seen torn: readers (util/read_file.hpp)
// find either the old content or the new, and a failed write leaves the old file whole and no
// temporary file behind. All calls block; run them off the server threads.
namespace orvantel_helper::util {

// How the replacing file's permissions are chosen.
enum class FileMode {
    // Mode 0600 from creation on, whatever the old file had (secrets).
    Private,
    // An existing target keeps its mode and, where permitted, its owner; a new file gets 0644
    // less the umask (readable by others, writable by no one else).
    KeepExisting,
};

// Replaces `path` with `contents`: a temporary file in the target's directory is created
// exclusively, written, flushed to disk and renamed over the target, and the directory is
// flushed. A symbolic link at `path` is followed and the file it names is replaced in its own
// directory, so the link survives. The target's directory must exist. The temporary file is
// named by temp_name(), so a writer killed half-way leaves a name that says whose it was.
Result<void> replace_file(std::filesystem::path const& path, std::string_view contents,
                          FileMode mode);

// The temporary file replace_file uses for a target named `target_name`:
// ".<target_name>.tmp.<pid>.<random>", `random` being 12 lowercase hex digits.
std::string temp_name(std::string_view target_name, pid_t pid, std::string_view random);

// What a temporary file's name says: the file it was to replace and, for names written since the
// writer's pid went into them, that pid. Earlier writers named it ".<target>.<12 hex>.tmp".
struct TempName {
    std::string target;
    std::optional<pid_t> pid;
    bool operator==(TempName const&) const = default;
};

// Reads a name of either pattern; nothing for any other name (a directory entry of someone else).
std::optional<TempName> parse_temp_name(std::string_view name);

// Removes the temporary files that writers of `targets` left behind when they were killed: those
// whose pid names no live process, and those of the earlier pattern, which carry none. Each target
// is looked for in its own directory and, when it is a symbolic link, in the directory of the file
// it finally names. Only regular files named for one of `targets` are touched; the temporaries of
// a live writer (this process, another instance) stay. Gives the paths removed.
std::vector<std::filesystem::path>
remove_stale_temporaries(std::span<std::filesystem::path const> targets);

} // namespace orvantel_helper::util

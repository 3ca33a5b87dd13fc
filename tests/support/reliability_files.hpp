#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File-system fixtures for the fault and security tests: what a settings file keeps outside the
// helper's section, and tiny file systems that fill up.
namespace orvantel_helper::testing {

// A fresh directory, removed with everything in it by the destructor. With `in_memory` it lies on
// /dev/shm where there is one, so tests that write thousands of files do not wait on a disk.
class ScratchDir {
public:
    explicit ScratchDir(bool in_memory = false);
    ~ScratchDir();
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;
    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The lines of a settings file outside every "[ai_gateway]" section (the header and what follows
// it up to the next header), "\r" line ends removed.
std::vector<std::string> foreign_lines(std::string_view text);
// How many "[ai_gateway]" headers the text has.
std::size_t section_count(std::string_view text);

// Names in the directory that look like the atomic writer's temporary files, of today's pattern
// (".<name>.tmp.<pid>.<hex>") or the earlier one (".<name>.<hex>.tmp").
std::vector<std::string> temp_files(std::filesystem::path const& dir);

// Mounts of this test process in a mount namespace of its own, so they vanish with the process
// and nobody else sees them. available() is false (with the reason) where the kernel or the
// privileges forbid it, or the process already runs threads.
class PrivateMounts {
public:
    PrivateMounts();
    ~PrivateMounts(); // detaches what it mounted, so the mount points can be removed
    PrivateMounts(PrivateMounts const&) = delete;
    PrivateMounts& operator=(PrivateMounts const&) = delete;
    bool available() const { return available_; }
    std::string const& reason() const { return reason_; }

    // A tmpfs of `bytes` at `dir` (created when missing); false with reason() on failure.
    bool tmpfs(std::filesystem::path const& dir, std::size_t bytes);
    // Fills the file system under `dir` with a filler file until no byte more fits.
    static void fill(std::filesystem::path const& dir);

private:
    bool available_ = false;
    std::string reason_;
    std::vector<std::filesystem::path> mounted_;
};

} // namespace orvantel_helper::testing

namespace orvantel_helper::testing {

// Every regular file under `root` (relative path → content), to compare before and after.
std::map<std::string, std::string> snapshot_files(std::filesystem::path const& root);

} // namespace orvantel_helper::testing

#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace orvantel_helper::testing {

// Mounts of this test process in a mount namespace of its own, so they vanish with the process
// and nobody else sees them; used to give the daemon a tiny disk that fills up. available() is
// false (with the reason) where the kernel or the privileges forbid it, or the process already
// runs threads, so build it before any fake peer starts its thread.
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
    // Fills the file system under `dir` with a "filler" file until no byte more fits.
    static void fill(std::filesystem::path const& dir);

private:
    bool available_ = false;
    std::string reason_;
    std::vector<std::filesystem::path> mounted_;
};

} // namespace orvantel_helper::testing

/*
 * Gives the test process a mount namespace of its own and mounts size-limited tmpfs file systems
 * in it, detaching them on destruction; fill then writes until one is full. Without the Linux
 * extras, the constructor only records a reason and tmpfs always fails.
 */
#include "support/private_mounts.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "util/platform.hpp"
#if ORVANTEL_LINUX_EXTRAS
#include <sched.h>
#include <sys/mount.h>
#endif

namespace orvantel_helper::testing {

namespace fs = std::filesystem;

#if ORVANTEL_LINUX_EXTRAS

PrivateMounts::PrivateMounts() {
    // Needs mount privileges, and fails in a process that already runs threads.
    if (::unshare(CLONE_NEWNS) != 0) {
        reason_ = std::string("cannot enter a mount namespace of its own: ") + std::strerror(errno);
        return;
    }
    // Nothing mounted from here on may reach the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    // Set only after both steps succeed, so tmpfs refuses when either one failed.
    available_ = true;
}

PrivateMounts::~PrivateMounts() {
    // Newest first, so a mount inside another is detached before its parent. MNT_DETACH works even
    // while files there are open.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

bool PrivateMounts::tmpfs(fs::path const& dir, std::size_t bytes) {
    if (!available_) return false;
    fs::create_directories(dir);
    // For example, bytes 65536 gives "size=65536,mode=0755".
    auto options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return false;
    }
    mounted_.push_back(dir);
    return true;
}

#else

PrivateMounts::PrivateMounts() : reason_("mount namespaces are a Linux feature") {}

PrivateMounts::~PrivateMounts() = default;

bool PrivateMounts::tmpfs(fs::path const&, std::size_t) { return false; }

#endif

void PrivateMounts::fill(fs::path const& dir) {
    int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The zeroed block is written in 4096-byte pieces until a write falls short or fails, then one
    // byte at a time until even that fails.
    char block[4096] = {};
    // Big blocks first, then single bytes, so not even a partial page stays free.
    for (std::size_t size : {sizeof block, std::size_t{1}})
        while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
        }
    ::close(fd);
}

} // namespace orvantel_helper::testing

/*
 * Scratch directories, file inspection and private mounts for the file and fault tests.
 * foreign_lines and section_count read an INI-style text around its [ai_gateway] section.
 * temp_files and snapshot_files let a test compare a directory before and after an operation.
 * PrivateMounts enters its own mount namespace so that tmpfs and fill can give a test a full disk.
 * The filler file that fill writes is left out of snapshots.
 */
#include "support/reliability_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "util/text.hpp"

namespace orvantel_helper::testing {

namespace fs = std::filesystem;

namespace {

// "a\r\nb\n" yields "a" and "b". A trailing newline adds no empty line, but an empty line in the
// middle is passed on.
template <class F> void for_each_line(std::string_view text, F&& each) {
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        each(line);
    }
}

bool is_header(std::string_view trimmed) {
    return trimmed.starts_with('[') && trimmed.ends_with(']');
}

} // namespace

ScratchDir::ScratchDir(bool in_memory) {
    fs::path base = in_memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                                : fs::temp_directory_path();
    std::string pattern = (base / "orvantel-reliability-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // A test may have taken write access away; give it back so everything can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> foreign_lines(std::string_view text) {
    std::vector<std::string> out;
    bool inside = false;
    for_each_line(text, [&](std::string_view line) {
        auto trimmed = util::trim_white_space(line);
        // inside is reset at every header, so "x\n[ai_gateway]\nk=v\n[other]\ny" gives "x",
        // "[other]" and "y". The [ai_gateway] header itself is dropped.
        if (is_header(trimmed)) inside = trimmed == "[ai_gateway]";
        if (!inside) out.emplace_back(line);
    });
    return out;
}

std::size_t section_count(std::string_view text) {
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view line) {
        // Only a line that is exactly the header after trimming counts, so a duplicated section
        // shows up as 2.
        n += util::trim_white_space(line) == "[ai_gateway]";
    });
    return n;
}

std::vector<std::string> temp_files(fs::path const& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(dir, ec)) {
        auto name = entry.path().filename().string();
        // Matches names such as ".conf.tmp" or ".conf.tmp.123", only directly in dir; a directory
        // that cannot be opened gives an empty list.
        if (name.starts_with('.') &&
            (name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos))
            names.push_back(name);
    }
    return names;
}

PrivateMounts::PrivateMounts() {
    // This fails without the needed privilege. reason_ then says why, and available_ stays false,
    // so tmpfs refuses.
    if (::unshare(CLONE_NEWNS) != 0) {
        reason_ = std::string("cannot enter a mount namespace of its own: ") + std::strerror(errno);
        return;
    }
    // Nothing mounted from here on may reach the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    available_ = true;
}

PrivateMounts::~PrivateMounts() {
    // Mounts are removed in reverse order so that a nested one goes before its parent. MNT_DETACH
    // detaches them even while they are busy.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

bool PrivateMounts::tmpfs(fs::path const& dir, std::size_t bytes) {
    if (!available_) return false;
    fs::create_directories(dir);
    // The size option caps the tmpfs, so a test can choose at how many bytes writes start to fail.
    auto options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return false;
    }
    mounted_.push_back(dir);
    return true;
}

void PrivateMounts::fill(fs::path const& dir) {
    int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char block[4096] = {};
    // Big blocks first, then single bytes, so not even a partial page stays free.
    for (std::size_t size : {sizeof block, std::size_t{1}})
        while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
        }
    ::close(fd);
}

} // namespace orvantel_helper::testing

namespace orvantel_helper::testing {

std::map<std::string, std::string> snapshot_files(fs::path const& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The filler is skipped so that filling a disk does not change the snapshot.
        if (!it->is_regular_file() || it->path().filename() == "filler") continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keys are relative, such as "conf/app.toml", and the map is sorted, so two snapshots
        // compare directly.
        files[fs::relative(it->path(), root).string()] = std::move(content);
    }
    return files;
}

} // namespace orvantel_helper::testing

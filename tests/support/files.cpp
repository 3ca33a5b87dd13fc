/*
 * Gives tests their own file access: reading and writing whole files, modes, sorted listings,
 * temporary-file detection, tree snapshots, page-cache eviction, a patterned filler, and scanning
 * settings text for "[ai_gateway]" sections. The two scanners share for_each_line, which splits on
 * "\n" and strips one trailing "\r".
 */
#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/text.hpp"

namespace orvantel_helper::testing {

namespace fs = std::filesystem;

namespace {

// A final "\n" yields no empty line: "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", ""
// and "b"; empty text gives none.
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

std::optional<std::string> file_content(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(fs::path const& path) {
    std::vector<std::string> lines;
    // An unreadable file reads as an empty string and so gives no lines.
    std::istringstream in(file_content(path).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_file(fs::path const& path, std::string_view bytes) {
    // create_directories throws on failure; closing before the check catches open, write and flush
    // failures alike.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

mode_t file_mode(fs::path const& path) {
    struct stat st {};
    // Any stat failure, not only a missing file, gives mode_t(-1).
    if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
}

std::vector<std::string> dir_entries(fs::path const& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error-code form makes a missing or unreadable directory yield an empty list instead of
    // throwing.
    for (auto const& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temp_files(fs::path const& dir) {
    std::vector<std::string> names;
    // ".settings.tmp.42.ab" matches by its ".tmp." part and ".settings.ab.tmp" by its ending;
    // "settings.tmp" has no leading dot and is left out.
    for (auto& name : dir_entries(dir))
        if (name.starts_with('.') &&
            (name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos))
            names.push_back(std::move(name));
    return names;
}

std::map<std::string, std::string> snapshot_files(fs::path const& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The first iteration error stops the walk, so the map holds only what was read until then.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // "filler" is skipped wherever it lies in the tree, not only at the root.
        if (!it->is_regular_file() || it->path().filename() == "filler") continue;
        files[fs::relative(it->path(), root).string()] = file_content(it->path()).value_or("");
    }
    return files;
}

mode_t current_umask() {
    // The umask can only be read by setting it, so 022 is set for a moment and the old mask
    // restored.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool drop_cached_pages(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // fdatasync comes first because dirty pages cannot be dropped; offset 0 with length 0 advises
    // the whole file.
    bool dropped = ::fstat(fd, &st) == 0 && ::fdatasync(fd) == 0 &&
                   ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    // An empty file is not mapped and counts as dropped when the calls above succeeded.
    if (dropped && st.st_size > 0) {
        auto const size = static_cast<std::size_t>(st.st_size);
        auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            dropped = false;
        } else {
            // One entry per page, rounded up: a 5000-byte file with 4096-byte pages needs 2.
            std::vector<unsigned char> resident((size + page - 1) / page);
            // The low bit of each mincore byte marks the page as resident.
            dropped = ::mincore(map, size, resident.data()) == 0 &&
                      std::none_of(resident.begin(), resident.end(),
                                   [](unsigned char r) { return (r & 1) != 0; });
            ::munmap(map, size);
        }
    }
    ::close(fd);
    return dropped;
}

std::string patterned(std::size_t n) {
    std::string out(n, '\0');
    // Bytes 0 to 4 are "ahovc". The i / 26 term shifts each 26-byte run, so byte 26 is 'b' where
    // byte 0 is 'a'.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return out;
}

std::vector<std::string> foreign_lines(std::string_view text) {
    std::vector<std::string> out;
    bool inside = false;
    for_each_line(text, [&](std::string_view line) {
        auto trimmed = util::trim_white_space(line);
        // A header line is tested before being kept: "[ai_gateway]" starts a skipped run that
        // includes the header itself, and any other header ends it and is kept.
        if (is_header(trimmed)) inside = trimmed == "[ai_gateway]";
        if (!inside) out.emplace_back(line);
    });
    return out;
}

std::size_t section_count(std::string_view text) {
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view line) {
        // The line must equal the header after trimming, so "  [ai_gateway]" counts and
        // "[ai_gateway.x]" does not.
        n += util::trim_white_space(line) == "[ai_gateway]";
    });
    return n;
}

} // namespace orvantel_helper::testing

#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// Test-side file access, independent of the code under test.
namespace orvantel_helper::testing {

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> file_content(std::filesystem::path const& path);
// The lines of a file without their "\n"; none when it cannot be read.
std::vector<std::string> read_lines(std::filesystem::path const& path);
// Creates the missing parent directories and replaces the file; throws when it cannot.
void write_file(std::filesystem::path const& path, std::string_view bytes);

// The permission bits (links followed); mode_t(-1) when the file does not exist.
mode_t file_mode(std::filesystem::path const& path);
// The names in a directory, sorted.
std::vector<std::string> dir_entries(std::filesystem::path const& dir);
// Names in the directory that look like the atomic writer's temporary files, of today's pattern
// (".<name>.tmp.<pid>.<hex>") or the earlier one (".<name>.<hex>.tmp").
std::vector<std::string> temp_files(std::filesystem::path const& dir);
// Every regular file under `root` (relative path → content), to compare before and after; a
// "filler" file that fills a disk is left out.
std::map<std::string, std::string> snapshot_files(std::filesystem::path const& root);
// The process's umask, left unchanged.
mode_t current_umask();

// Flushes the file and asks the kernel to drop its pages from the page cache, so the next read
// has to go to the disk. True when none of its pages is resident afterwards (mincore); false where
// the file system keeps them (tmpfs holds its only copy there) or the file cannot be opened.
bool drop_cached_pages(std::filesystem::path const& path);

// n bytes of letters that differ along the file, so content read from a wrong offset shows.
std::string patterned(std::size_t n);

// The lines of a settings file outside every "[ai_gateway]" section (the header and what follows
// it up to the next header), "\r" line ends removed.
std::vector<std::string> foreign_lines(std::string_view text);
// How many "[ai_gateway]" headers the text has.
std::size_t section_count(std::string_view text);

} // namespace orvantel_helper::testing

#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

// The files the helper trusts are the user's own: "secrets/", the token files and "config.toml"
// (the file a symbolic link names, as symlinked files are allowed) are used only when they belong
// to the daemon's user and no one else may write them. Otherwise another account that could write
// the folder around the helper home would plant a token of its own, or settings. Safe from any
// thread.
namespace orvantel_helper::settings {

// Why a file or directory with this status is not the user's own ("owned by uid 1001",
// "writable by other users"), or nothing when it is.
std::optional<std::string> not_own_reason(struct stat const& st);

// Logs one warning line for `path` (again only when the reason changes, or after it was found
// the user's own again), so a file read on every request does not fill the log.
void report_not_own(std::filesystem::path const& path, std::string const& reason);
// `path` is the user's own (again).
void report_own(std::filesystem::path const& path);

// Whether the open file `fd` (opened as `opened_as`) lies in the secrets directory, through a
// symbolic link anywhere on its way or as a hard link of a token file: a run log must never serve
// the pairing token.
bool is_secret_file(int fd, std::filesystem::path const& opened_as);

} // namespace orvantel_helper::settings

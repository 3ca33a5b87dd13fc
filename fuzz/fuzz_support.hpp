#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

// Shared by the fuzz targets: a throw-away helper home and a check that stops the run with a
// message libFuzzer keeps beside the crashing input.
namespace orvantel_helper::fuzz {

// Aborts (a finding) with the message when the condition is false.
inline void check(bool condition, std::string_view what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// A fresh ORVANTEL_HOME for the whole run, on /dev/shm when there is one (the settings writer
// flushes every file to disk, which costs nothing there). Removed at exit.
inline std::filesystem::path const& temp_home() {
    static std::filesystem::path const home = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::string pattern = (base / "orvantel-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        ::setenv("ORVANTEL_HOME", pattern.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("ORVANTEL_HOME"), ec);
        });
        return std::filesystem::path(pattern);
    }();
    return home;
}

} // namespace orvantel_helper::fuzz

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

// Runs the helper binary as a child process with its standard error in a file, for tests of
// start-up, the main thread and shutdown.
namespace orvantel_helper::testing::native_fakes {

class HelperProcess {
public:
    // Starts the binary with the current environment plus `env` (a value of "" is kept as set and
    // empty), ORVANTEL_BIND=127.0.0.1:0 and NO_COLOR=1 unless given.
    HelperProcess(std::map<std::string, std::string> env, std::filesystem::path const& stderr_file);
    ~HelperProcess(); // kills the child if it still runs

    HelperProcess(HelperProcess const&) = delete;
    HelperProcess& operator=(HelperProcess const&) = delete;

    // The port of the "[helper] listening on" line, once it appears.
    std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds timeout);
    // True once the standard error holds the text.
    bool wait_for_log(std::string const& text, std::chrono::milliseconds timeout);
    std::string log() const;

    void signal(int signo);
    // The exit status once the child has exited; nothing when it is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();

private:
    pid_t pid_ = -1;
    std::filesystem::path stderr_file_;
    std::optional<int> status_;
};

} // namespace orvantel_helper::testing::native_fakes

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>

namespace orvantel_helper::testing {

struct DaemonOptions {
    std::filesystem::path home{};          // ORVANTEL_HOME; left unset when empty
    std::string binary = ORVANTEL_HELPER_BINARY;
    std::string bind = "127.0.0.1:0";      // ORVANTEL_BIND
    std::string log_filter = "info";       // ORVANTEL_LOG
    // More variables, applied last; nullopt unsets one.
    std::map<std::string, std::optional<std::string>> env{};
    std::optional<uid_t> run_as{};         // uid and gid to switch to before exec (needs root)
    std::optional<mode_t> umask{};
    std::optional<rlim_t> file_size_limit{}; // RLIMIT_FSIZE; SIGXFSZ is then ignored
};

// The daemon binary in a child process. Its environment is the test's own without any ORVANTEL_*
// variable, plus NO_COLOR=1, then the options. Standard error goes to a file, so a busy access log
// never blocks the daemon on a full pipe. The destructor kills a child that is still running.
class DaemonProcess {
public:
    explicit DaemonProcess(DaemonOptions options);
    ~DaemonProcess();
    DaemonProcess(DaemonProcess const&) = delete;
    DaemonProcess& operator=(DaemonProcess const&) = delete;

    // The port of the "listening on" line; nothing when the child exits first or the time is up.
    std::optional<std::uint16_t> wait_listening(
        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Whether the log contains `text` within the time.
    bool wait_for_output(std::string const& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Everything the child has written to standard error so far.
    std::string log() const;

    pid_t pid() const { return pid_; }
    void signal(int signo);
    bool running();
    // The exit status (128 + signal number after a signal), or nothing within the time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    std::filesystem::path log_path_;
    std::optional<int> status_;
};

} // namespace orvantel_helper::testing

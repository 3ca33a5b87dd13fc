#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>

// Process-level fixtures for the fault, load and security tests: the real binary with its standard
// error going to a file (so a busy access log never blocks it on a full pipe), optionally with other
// credentials, umask or file-size limit, plus the process figures those tests read.
namespace orvantel_helper::testing {

struct DaemonOptions {
    std::filesystem::path home{};        // ORVANTEL_HOME
    std::string binary = ORVANTEL_HELPER_BINARY;
    std::string bind = "127.0.0.1:0";    // ORVANTEL_BIND
    std::string log_filter = "info";     // ORVANTEL_LOG
    std::map<std::string, std::string> env{}; // more variables, applied last
    std::optional<uid_t> run_as{};       // uid and gid to switch to before exec (needs root)
    std::optional<mode_t> umask{};
    std::optional<rlim_t> file_size_limit{}; // RLIMIT_FSIZE; SIGXFSZ is then ignored
};

// The daemon in a child process. The environment is the test's own without any ORVANTEL_*
// variable, then the options. The destructor kills a child that is still running.
class Daemon {
public:
    explicit Daemon(DaemonOptions options);
    ~Daemon();
    Daemon(Daemon const&) = delete;
    Daemon& operator=(Daemon const&) = delete;

    // The port of the "listening on" line; nothing when the child exits or the time is up.
    std::optional<std::uint16_t> wait_listening(
        std::chrono::seconds timeout = std::chrono::seconds(60));
    // Everything the child has written to standard error so far.
    std::string log() const;
    pid_t pid() const { return pid_; }
    void signal(int signo);
    // The exit status (128 + signal number after a signal), or nothing within the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();

private:
    pid_t pid_ = -1;
    std::filesystem::path log_path_;
    std::optional<int> status_;
};

// Raises the soft limit on open files towards `wanted` (never above the hard limit) and returns
// the soft limit in force afterwards. Children inherit it.
rlim_t raise_open_file_limit(rlim_t wanted);

// A field of /proc/<pid>/status in KiB ("RssAnon", "VmRSS"); nothing when it cannot be read.
std::optional<std::size_t> proc_status_kib(pid_t pid, std::string const& field);

// How many file descriptors the process has open (its connections among them).
std::size_t open_descriptor_count(pid_t pid);

// Polls `condition` every 20 ms until it holds or the timeout passes; its last value.
bool eventually(std::function<bool()> const& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose allocators keep freed
// memory in quarantine, so resident-memory figures mean nothing there.
bool sanitizer_build();

} // namespace orvantel_helper::testing

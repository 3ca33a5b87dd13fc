#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

namespace orvantel_helper::testing {

// The real helper binary in a child process, listening on 127.0.0.1 at a port of the system's
// choosing. Its environment is the test's own with the given changes (nullopt unsets a variable);
// its standard error is collected. The destructor stops it with SIGTERM and reaps it.
class HelperProcess {
public:
    using EnvChanges = std::map<std::string, std::optional<std::string>>;

    explicit HelperProcess(EnvChanges const& env);
    ~HelperProcess();
    HelperProcess(HelperProcess const&) = delete;
    HelperProcess& operator=(HelperProcess const&) = delete;

    // The bound port, or 0 when no listening line came within the wait.
    std::uint16_t port() const { return port_; }
    // Everything written to standard error so far.
    std::string stderr_text();
    // Sends SIGTERM and waits; the exit status, or -1 when the process did not exit normally.
    int stop();

private:
    void read_stderr(int fd);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stderr_;
    bool closed_ = false;
    std::optional<int> exit_status_;
};

} // namespace orvantel_helper::testing

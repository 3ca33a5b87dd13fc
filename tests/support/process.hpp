#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvantel_helper::testing {

// The real binary in a child process, with its standard error captured. The environment starts
// from the test's own, with `env` applied on top (a value of nullopt unsets the variable). The
// destructor kills a child that is still running.
class HelperProcess {
public:
    using Env = std::map<std::string, std::optional<std::string>>;

    explicit HelperProcess(Env env, std::string binary = ORVANTEL_HELPER_BINARY);
    ~HelperProcess();
    HelperProcess(HelperProcess const&) = delete;
    HelperProcess& operator=(HelperProcess const&) = delete;

    // Waits for the "listening on" line and returns its port; nothing if the child exits first
    // or the wait times out.
    std::optional<std::uint16_t> wait_listening(std::chrono::seconds timeout = std::chrono::seconds(20));
    // Waits until the captured output contains `text`.
    bool wait_for_output(std::string const& text, std::chrono::seconds timeout = std::chrono::seconds(20));

    void signal(int signo);
    // The exit status, or nothing when the child has not exited within the timeout.
    std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(20));

    // Everything the child wrote to standard error so far.
    std::string output();
    pid_t pid() const { return pid_; }

private:
    void pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// A fresh temporary directory, removed with everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

} // namespace orvantel_helper::testing

/*
 * Launches the helper binary as a child with a merged environment, sends its standard error
 * through a pipe to a reader thread, and waits until that text shows the listening line to learn
 * the port. The reader thread and the constructor share stderr_ and closed_ under mutex_, and
 * changed_ wakes the waiter on each new piece and at end of file. stop() sends SIGTERM, polls for
 * the exit, falls back to SIGKILL after the grace period, and caches the status so the
 * destructor's call is harmless after an explicit one.
 */
#include "support/storage_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvantel_helper::testing {

namespace {

// Generous: the machine may be loaded, and a slow start only costs time when something is wrong.
constexpr auto listen_wait = std::chrono::seconds(60);
constexpr auto stop_wait = std::chrono::seconds(30);
constexpr std::string_view listening_marker = "listening on 127.0.0.1:";

} // namespace

HelperProcess::HelperProcess(EnvChanges const& env) {
    // Everything the child needs is built before fork, so the child only calls exec.
    std::map<std::string, std::string> merged;
    // Copies the current environment into a map; an entry without '=' is dropped, and the map
    // keeps the names sorted.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // A value overrides or adds a variable, while nullopt removes it: {"HOME", nullopt} leaves
    // HOME out of the child's environment.
    for (auto const& [name, value] : env) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> entries;
    for (auto const& [name, value] : merged) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings of entries, so entries must stay alive and unchanged until
    // execve.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // ORVANTEL_HELPER_BINARY is a macro supplied at build time with the binary's path.
    char const* binary = ORVANTEL_HELPER_BINARY;
    char* argv[] = {const_cast<char*>(binary), nullptr};

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    // In the child, the pipe's write end becomes standard error and both original descriptors are
    // closed; exit status 127 reports a failed exec.
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execve(binary, argv, envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (pid_ < 0) {
        ::close(pipe_fds[0]);
        return;
    }
    // The parent has already closed its write end, so read returns 0 once the child side closes,
    // which sets closed_ and ends the thread.
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_stderr(fd); });

    std::unique_lock lock(mutex_);
    // Wakes when the marker appears, when the stream ends, or after listen_wait; the predicate
    // guards against spurious wakeups.
    changed_.wait_for(lock, listen_wait, [this] {
        return closed_ || stderr_.find(listening_marker) != std::string::npos;
    });
    auto at = stderr_.find(listening_marker);
    if (at == std::string::npos) return;
    auto digits = stderr_.substr(at + listening_marker.size());
    port_ = static_cast<std::uint16_t>(std::stoul(digits));
}

HelperProcess::~HelperProcess() {
    // Stopping the child first closes the pipe; otherwise the join could wait forever on a read
    // that never ends.
    stop();
    if (reader_.joinable()) reader_.join();
}

void HelperProcess::read_stderr(int fd) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // EINTR retries without taking the lock; any other error, like end of file, is treated as
        // the stream closing.
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            closed_ = true;
            changed_.notify_all();
            break;
        }
        stderr_.append(chunk, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

std::string HelperProcess::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

int HelperProcess::stop() {
    // A second call returns the cached status instead of signalling a pid that may since have been
    // reused.
    if (exit_status_) return *exit_status_;
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    // A helper that ignores the signal is killed after a long grace period, so no test hangs.
    auto deadline = std::chrono::steady_clock::now() + stop_wait;
    int status = 0;
    for (;;) {
        // WNOHANG lets the loop poll every 20 ms so the deadline is checked between polls.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exit_status_;
}

} // namespace orvantel_helper::testing

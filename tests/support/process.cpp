/*
 * Forks and execs a given binary with a merged environment and its standard error on a pipe.
 * TempDir gives a unique temporary directory that is removed with its contents. Output is read
 * only by pump, one poll and read at a time, so wait_for_output, wait_listening, wait_exit and
 * output pump while they inspect the collected text. wait_exit reaps the child and records its
 * status, which signal and the destructor check before touching the pid.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvantel_helper::testing {

HelperProcess::HelperProcess(Env env, std::string binary) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Entries without '=' are dropped; a later duplicate name overwrites an earlier one.
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto const& [name, value] : env) {
        // An empty optional removes the variable instead of setting it.
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> entries;
    for (auto const& [name, value] : merged) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
        // The child's standard error becomes the pipe's write end; both original descriptors are
        // then closed.
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        char* argv[] = {binary.data(), nullptr};
        execve(binary.c_str(), argv, envp.data());
        // 127 marks an exec that failed.
        _exit(127);
    }
    // With the parent's write end closed, end of file arrives once the child side has closed the
    // pipe.
    close(fds[1]);
    stderr_fd_ = fds[0];
}

HelperProcess::~HelperProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (stderr_fd_ >= 0) close(stderr_fd_);
}

void HelperProcess::pump(std::chrono::milliseconds wait) {
    if (stderr_fd_ < 0) return;
    pollfd pfd{stderr_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    auto n = read(stderr_fd_, buffer, sizeof buffer);
    // Reads at most 4096 bytes per call. A read error leaves the descriptor open for the next try.
    if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0) {
        close(stderr_fd_);
        stderr_fd_ = -1;
    }
}

bool HelperProcess::wait_for_output(std::string const& text, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output_.find(text) != std::string::npos) return true;
        // At end of file no more output can come, so it returns before the deadline.
        if (stderr_fd_ < 0) return output_.find(text) != std::string::npos;
        pump(std::chrono::milliseconds(50));
    }
    return output_.find(text) != std::string::npos;
}

std::optional<std::uint16_t> HelperProcess::wait_listening(std::chrono::seconds timeout) {
    if (!wait_for_output("listening on ", timeout)) return std::nullopt;
    // Read the rest of the line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::smatch m;
    static std::regex const re(R"(listening on (\S+):(\d+))");
    while (std::chrono::steady_clock::now() < deadline) {
        auto pos = output_.find("listening on ");
        if (output_.find('\n', pos) != std::string::npos) break;
        pump(std::chrono::milliseconds(20));
    }
    if (!std::regex_search(output_, m, re)) return std::nullopt;
    // m[2] is the port; the host in m[1] is not checked.
    return static_cast<std::uint16_t>(std::stoi(m[2].str()));
}

void HelperProcess::signal(int signo) {
    // Nothing is sent once the child is reaped, so a reused pid is never signalled.
    if (!status_) kill(pid_, signo);
}

std::optional<int> HelperProcess::wait_exit(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        pump(std::chrono::milliseconds(20));
    }
    if (status_)
        while (stderr_fd_ >= 0) pump(std::chrono::milliseconds(200));
    return status_;
}

std::string HelperProcess::output() {
    pump(std::chrono::milliseconds(0));
    return output_;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvantel-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory; a failure aborts the run.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors go into ec, so the destructor never throws; the walk stops at its first error.
    std::error_code ec;
    // Make read-only directories writable again so they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

} // namespace orvantel_helper::testing

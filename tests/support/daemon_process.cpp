/*
 * Runs the daemon binary as a child process and observes it through its log file and exit status.
 * The constructor builds the environment and a temporary log file, then forks. The child redirects
 * standard error to that file, applies the umask, file-size limit and user switch, and execs. The
 * query methods read the log again and reap the child with waitpid, keeping the first status they
 * get in status_. Once a status is known, signal does nothing and the destructor only removes the
 * log; a child still running is killed and reaped there.
 */
#include "support/daemon_process.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.hpp"

extern char** environ;

namespace orvantel_helper::testing {

namespace fs = std::filesystem;

DaemonProcess::DaemonProcess(DaemonOptions options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Entries without "=" and every inherited ORVANTEL_ variable are dropped, so only the
        // options below configure the daemon.
        if (eq == std::string::npos || entry.starts_with("ORVANTEL_")) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (!options.home.empty()) env["ORVANTEL_HOME"] = options.home.string();
    env["ORVANTEL_BIND"] = options.bind;
    env["ORVANTEL_LOG"] = options.log_filter;
    env["NO_COLOR"] = "1";
    // Applied last, so they can override or unset ORVANTEL_HOME, ORVANTEL_BIND, ORVANTEL_LOG or
    // NO_COLOR.
    for (auto const& [name, value] : options.env) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> entries;
    for (auto const& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into entries, so entries has to stay alive until execve.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    char log_template[] = "/tmp/orvantel-daemon-log-XXXXXX";
    int log_fd = ::mkstemp(log_template);
    // Without a log file, the port and the messages could not be read, so the test stops here.
    if (log_fd < 0) std::abort();
    log_path_ = log_template;
    // An unprivileged child must be able to write its own log.
    ::fchmod(log_fd, 0666);

    std::string binary = options.binary;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(log_fd, STDERR_FILENO);
        ::close(log_fd);
        if (options.umask) ::umask(*options.umask);
        if (options.file_size_limit) {
            ::signal(SIGXFSZ, SIG_IGN); // the ignored disposition survives exec
            rlimit limit{*options.file_size_limit, *options.file_size_limit};
            // The distinct exit codes tell setup failures apart in wait_exit: 126 for the limit,
            // 125 for the identity switch, 127 for a failed exec.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        // setgroups and setgid need privilege, so they have to come before setuid gives up root.
        if (options.run_as &&
            (::setgroups(0, nullptr) != 0 || ::setgid(*options.run_as) != 0 ||
             ::setuid(*options.run_as) != 0))
            ::_exit(125);
        char* argv[] = {binary.data(), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(log_fd);
}

DaemonProcess::~DaemonProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove(log_path_, ec);
}

std::string DaemonProcess::log() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint16_t> DaemonProcess::wait_listening(std::chrono::milliseconds timeout) {
    // The whole line, as text or as JSON: "… listening on 127.0.0.1:40123…\n".
    static std::regex const line(R"(listening on \S+:(\d+)[^\n]*\n)");
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
            auto text = log();
            std::smatch m;
            if (std::regex_search(text, m, line)) {
                port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
                return true;
            }
            // A child that has exited stops the wait early; port then stays empty.
            return !running();
        },
        timeout);
    return port;
}

bool DaemonProcess::wait_for_output(std::string const& text, std::chrono::milliseconds timeout) {
    // A child that has exited writes no more: one last look at its log decides.
    eventually([&] { return log().find(text) != std::string::npos || !running(); }, timeout);
    return log().find(text) != std::string::npos;
}

void DaemonProcess::signal(int signo) {
    // Only before the child is reaped: after that its pid may belong to another process.
    if (!status_ && pid_ > 0) ::kill(pid_, signo);
}

bool DaemonProcess::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return !status_;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
    eventually([this] { return !running(); }, timeout);
    return status_;
}

} // namespace orvantel_helper::testing

/*
 * Starts the daemon binary in a child process with a built environment, optional umask, file-size
 * limit and user, and redirects its standard error to a temporary log file. Tests poll that log
 * through wait_listening and the child's state through running and wait_exit, all built on
 * eventually. Once the child is reaped, its exit status is cached in status_. From then on,
 * signal, running and the destructor leave the reaped pid alone. The file also carries the /proc
 * and limit helpers.
 */
#include "support/reliability_daemon.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvantel_helper::testing {

namespace fs = std::filesystem;

Daemon::Daemon(DaemonOptions options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Inherited ORVANTEL_ variables are dropped so that only the options set them; entries
        // without '=' are skipped.
        if (eq == std::string::npos || entry.starts_with("ORVANTEL_")) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["ORVANTEL_HOME"] = options.home.string();
    env["ORVANTEL_BIND"] = options.bind;
    env["ORVANTEL_LOG"] = options.log_filter;
    env["NO_COLOR"] = "1";
    // options.env is applied last, so it overrides the defaults set above.
    for (auto const& [name, value] : options.env) env[name] = value;
    std::vector<std::string> entries;
    for (auto const& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into entries, which must outlive execve. Both are built before fork so that the
    // child only has to exec.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // mkstemp replaces the X's with a unique name and opens the file.
    char log_template[] = "/tmp/orvantel-daemon-log-XXXXXX";
    int log_fd = ::mkstemp(log_template);
    if (log_fd < 0) std::abort();
    log_path_ = log_template;
    // The unprivileged child must be able to write its own log.
    ::fchmod(log_fd, 0666);

    std::string binary = options.binary;
    pid_ = ::fork();
    // In the child, the log file becomes standard error.
    if (pid_ == 0) {
        ::dup2(log_fd, STDERR_FILENO);
        ::close(log_fd);
        if (options.umask) ::umask(*options.umask);
        if (options.file_size_limit) {
            ::signal(SIGXFSZ, SIG_IGN); // the ignored disposition survives exec
            // Soft and hard limits are set to the same value, so the child cannot raise its own
            // soft limit again.
            rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        // Supplementary groups are dropped and the group is set before the user, because after
        // setuid the process may no longer change its groups. Exit codes 126, 125 and 127 tell
        // which step failed.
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

Daemon::~Daemon() {
    // Killing and then waiting reaps the child, so no zombie is left behind.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove(log_path_, ec);
}

std::string Daemon::log() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint16_t> Daemon::wait_listening(std::chrono::seconds timeout) {
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
            auto text = log();
            auto at = text.find("listening on ");
            // When "listening on " is absent, at is npos and this find returns npos too, so no
            // port is parsed.
            auto end = text.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                auto colon = text.rfind(':', end);
                port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
                return true;
            }
            // Stops the wait early when the child has exited; the port then stays empty.
            return !running();
        },
        timeout);
    return port;
}

void Daemon::signal(int signo) {
    if (!status_ && pid_ > 0) ::kill(pid_, signo);
}

bool Daemon::running() {
    if (status_) return false;
    int status = 0;
    // WNOHANG returns at once. A reaped pid must not be waited on or signalled again, hence the
    // cache.
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return !status_;
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
    eventually([this] { return !running(); }, timeout);
    return status_;
}

rlim_t raise_open_file_limit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

std::optional<std::size_t> proc_status_kib(pid_t pid, std::string const& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(field + ":")) continue;
        std::istringstream fields(line.substr(field.size() + 1));
        std::size_t kib = 0;
        if (fields >> kib) return kib;
    }
    return std::nullopt;
}

std::size_t open_descriptor_count(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The condition is checked at least once even with a zero timeout, then every 20 ms until the
// deadline.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool sanitizer_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace orvantel_helper::testing

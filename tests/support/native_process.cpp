/*
 * Starts the helper binary with posix_spawn, with standard error going to a file and standard
 * input from /dev/null, and lets a test poll that file and the child's state. log re-reads the
 * whole file, and wait_for_log and wait_listening retry it every 20 ms until a match or the
 * deadline. running reaps the child without blocking and caches its exit status, which wait_exit
 * and the destructor rely on.
 */
#include "support/native_process.hpp"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace orvantel_helper::testing::native_fakes {

HelperProcess::HelperProcess(std::map<std::string, std::string> env,
                             std::filesystem::path const& stderr_file)
    : stderr_file_(stderr_file) {
    // try_emplace keeps any value the caller gave, so these two are only defaults.
    env.try_emplace("ORVANTEL_BIND", "127.0.0.1:0");
    env.try_emplace("NO_COLOR", "1");
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        // Inherited entries whose name the caller sets are dropped, so each name appears once,
        // with the caller's value.
        if (!env.contains(name)) entries.push_back(entry);
    }
    for (auto const& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into entries, which must stay alive until posix_spawn has used them.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is opened on the file, truncated and readable by the owner only, so each start
    // begins with an empty log.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string binary = ORVANTEL_HELPER_BINARY;
    char* argv[] = {binary.data(), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

HelperProcess::~HelperProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string HelperProcess::log() const {
    std::ifstream in(stderr_file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool HelperProcess::wait_for_log(std::string const& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<std::uint16_t> HelperProcess::wait_listening(std::chrono::milliseconds timeout) {
    static std::regex const line(R"(\[helper\] listening on 127\.0\.0\.1:(\d+))");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto text = log();
        std::smatch m;
        if (std::regex_search(text, m, line)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        // Gives up at once when the child has exited, instead of waiting out the timeout for a
        // line that cannot come.
        if (std::chrono::steady_clock::now() >= deadline || !running()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void HelperProcess::signal(int signo) { ::kill(pid_, signo); }

bool HelperProcess::running() {
    if (status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // The exit code as is, or 128 plus the signal number, e.g. 137 after SIGKILL. Once cached,
        // the child is never polled again.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // 0 means still running. A waitpid error also reports not running, but leaves no status.
    return r == 0;
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

} // namespace orvantel_helper::testing::native_fakes

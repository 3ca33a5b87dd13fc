// Start-up time of the helper: spawn the process (stub runtime), poll connect() on its port every
// 100 µs, send GET /health and read the answer; the time from just before the spawn to the end of
// the answer is one sample. Alternates with spawning /bin/true and waiting for it (the cost of
// the spawn alone, the floor). Each helper is stopped with SIGTERM before the next start.
//
//   startup HELPER HOME RUNS OUT_HELPER OUT_SPAWN      one sample in ms per line in each file

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// The parent's environment, copied into each child by spawn.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(char const* what) {
    std::fprintf(stderr, "startup: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

sockaddr_in loopback(unsigned port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binding port 0 lets the kernel choose a free port. The socket is closed again, and the helper
// binds the port afterwards.
unsigned free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto addr = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The child's environment is extra_env first, then each inherited entry whose NAME= prefix is not
// in extra_env, so "NO_COLOR=1" replaces an inherited NO_COLOR. stderr is appended to log_path and
// stdout goes to /dev/null. posix_spawn does not search PATH, so argv[0] must be a path.
pid_t spawn(std::vector<std::string> const& argv, std::vector<std::string> const& extra_env,
            char const* log_path) {
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (auto const& x : extra_env)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        if (!replaced) env_store.push_back(entry);
    }
    std::vector<char*> envp, args;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copies give data() pointers that args can hold. Both store vectors outlive the posix_spawn
    // call.
    std::vector<std::string> argv_store(argv);
    for (auto& a : argv_store) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno, so errno is set here for die.
    if (rc != 0) {
        errno = rc;
        die("posix_spawn");
    }
    return pid;
}

// Connects (retrying every 100 µs for at most 5 s), sends GET /health, reads the whole answer.
bool first_health(unsigned port, pid_t child) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    auto addr = loopback(port);
    int fd = -1;
    while (Clock::now() < deadline) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        close(fd);
        fd = -1;
        // If the child has exited, the wait stops early; this waitpid also reaps the child.
        if (waitpid(child, nullptr, WNOHANG) == child) return false;
        // 100000 ns is the 100 µs between connect attempts.
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
    }
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return false;
    }
    std::string answer;
    char buf[2048];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // An answer is good only when it begins with the 200 status line and contains "ok":true.
    return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("\"ok\":true") != std::string::npos;
}

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: startup HELPER HOME RUNS OUT_HELPER OUT_SPAWN\n");
        return 2;
    }
    std::string helper = argv[1], home = argv[2];
    int runs = std::atoi(argv[3]);
    FILE* out_helper = std::fopen(argv[4], "w");
    FILE* out_spawn = std::fopen(argv[5], "w");
    if (out_helper == nullptr || out_spawn == nullptr) die("open output");
    std::string log_path = home + "/startup.log";
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        // Each start gets a fresh port, with the time running from just before the spawn.
        unsigned port = free_port();
        auto t0 = Clock::now();
        pid_t pid = spawn({helper},
                          {"ORVANTEL_BIND=127.0.0.1:" + std::to_string(port), "ORVANTEL_HOME=" + home,
                           "NO_COLOR=1"},
                          log_path.c_str());
        bool ok = first_health(port, pid);
        auto t1 = Clock::now();
        // The helper is stopped and reaped before the /bin/true sample, so the two never overlap.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // A start with no answer is counted as a failure and writes no sample.
        if (ok) std::fprintf(out_helper, "%.3f\n", ms(t0, t1));
        else ++failures;

        auto s0 = Clock::now();
        // /bin/true inherits the environment unchanged and writes its stderr to /dev/null.
        pid_t tp = spawn({"/bin/true"}, {}, "/dev/null");
        waitpid(tp, nullptr, 0);
        std::fprintf(out_spawn, "%.3f\n", ms(s0, Clock::now()));
    }
    std::fclose(out_helper);
    std::fclose(out_spawn);
    // Exit status 1 if any start gave no answer.
    if (failures) std::fprintf(stderr, "startup: %d of %d starts gave no answer\n", failures, runs);
    return failures == 0 ? 0 : 1;
}

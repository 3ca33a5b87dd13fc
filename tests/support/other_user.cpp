/*
 * Starts child processes under another user id with fork and a uid switch, and passes their
 * results back to the parent through a pipe. run_as returns the text a body produced, request_as
 * packs an HttpResult into that text and unpacks it, run_unprivileged returns a body's exit code,
 * and ForeignListener keeps a child serving a fixed JSON answer on a kernel-chosen loopback port.
 */
#include "support/other_user.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvantel_helper::testing {

namespace {

// The one way these tests start a process of another user: fork, and in the child become `uid`
// (gid too, no supplementary groups), or end it with status 125. Returns what fork returns.
pid_t fork_as(std::optional<uid_t> uid) {
    pid_t const pid = ::fork();
    // Supplementary groups and the gid go first, because once setuid has given up root the other
    // two calls would be refused. The gid takes the uid's number.
    if (pid == 0 && uid &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0))
        ::_exit(125);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_all(int fd, std::string const& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Answers each connection "200 {}" once its head has arrived. Runs in the child only.
[[noreturn]] void serve_forever(int listener) {
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::string head;
        char buffer[1024];
        // Reads until the blank line that ends the head, or until end of file or an error; the
        // answer is sent in every case.
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n{}");
        ::close(fd);
    }
}

} // namespace

std::optional<std::string> cannot_switch_users() {
    if (::geteuid() != 0) return "switching to another user needs root";
    return std::nullopt;
}

std::optional<std::string> run_as(uid_t uid, std::function<std::string()> const& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork_as(uid);
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // The child's result goes into the pipe, and its exit code says whether all of it got
        // there.
        bool ok = write_all(fds[1], body());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent reads to end of file before waiting, so a child writing more than the pipe holds
    // never blocks. End of file comes once the child's write end closes, since the parent closed
    // its own copy.
    auto out = read_all(fds[0]);
    ::close(fds[0]);
    // Any non-zero exit, including 125 from a failed switch, discards the output.
    if (wait_for(pid) != 0) return std::nullopt;
    return out;
}

HttpResult request_as(uid_t uid, std::function<HttpResult()> const& send) {
    auto out = run_as(uid, [&] {
        auto r = send();
        // The status and body travel as the status digits, a newline, then the body, e.g. 200,
        // newline, {}.
        return std::to_string(r.status) + "\n" + r.body;
    });
    HttpResult result;
    if (!out) return result;
    auto newline = out->find('\n');
    if (newline == std::string::npos) return result;
    // Only the text before the first newline is the status, so a body that contains newlines stays
    // whole.
    result.status = static_cast<unsigned>(std::stoul(out->substr(0, newline)));
    result.body = out->substr(newline + 1);
    return result;
}

int run_unprivileged(std::function<int()> const& body) {
    // Without root, no switch is tried, and the body runs as the current user in a child.
    pid_t pid = fork_as(::geteuid() == 0 ? std::optional<uid_t>(nobody_uid) : std::nullopt);
    if (pid < 0) return -1;
    // The body's return value becomes the exit code, of which waitpid reports only the low 8 bits.
    if (pid == 0) ::_exit(body());
    return wait_for(pid);
}

void give_to_unprivileged(std::filesystem::path const& root) {
    if (::geteuid() != 0) return;
    ::lchown(root.c_str(), nobody_uid, nobody_uid);
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root))
        ::lchown(entry.path().c_str(), nobody_uid, nobody_uid);
}

ForeignListener::ForeignListener(uid_t uid) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = fork_as(uid);
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid_ == 0) {
        ::close(fds[0]);
        // The socket is made after the switch, so the kernel files it under `uid`.
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding port 0 makes the kernel choose a free port, which getsockname reads back.
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ::_exit(1);
        std::uint16_t port = ntohs(address.sin_port);
        // The port is sent as its two raw bytes in host order, for the parent on the same machine
        // to copy back as is.
        write_all(fds[1], std::string(reinterpret_cast<char const*>(&port), sizeof port));
        ::close(fds[1]);
        serve_forever(listener);
    }
    ::close(fds[1]);
    auto bytes = read_all(fds[0]);
    ::close(fds[0]);
    // Anything but exactly two bytes leaves port_ at 0, for example none from a child that exited
    // with 1. End of file arrives when the child closes its write end, while the child goes on
    // serving.
    if (bytes.size() == sizeof port_) std::memcpy(&port_, bytes.data(), sizeof port_);
}

ForeignListener::~ForeignListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is retried on EINTR, so the killed child is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace orvantel_helper::testing

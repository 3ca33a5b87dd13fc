#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/client.hpp"

// Processes of another OS user: a client that runs as that user and a listening socket of that
// user, for the tests of who may talk to whom (both need root; CI runs as root), and a body run
// with an ordinary user's privileges, so that file permissions bind.
namespace orvantel_helper::testing {

// The unprivileged user the tests switch to.
inline constexpr uid_t nobody_uid = 65534;

// Why this process cannot start another user's process, or nothing when it can.
std::optional<std::string> cannot_switch_users();

// Runs `body` in a child process that has become `uid` (gid too, no supplementary groups) and
// returns what it returned; nothing when the switch failed or the child died.
std::optional<std::string> run_as(uid_t uid, std::function<std::string()> const& body);

// Runs `send` (one request) in a child process of user `uid` and returns the answer's status and
// body (headers are not kept); status 0 when the child failed.
HttpResult request_as(uid_t uid, std::function<HttpResult()> const& send);

// Runs `body` in a child process with the privileges of an ordinary user (nobody_uid when the
// tests run as root) and gives its exit status, or -1. The paths the body uses must be reachable
// by that user.
int run_unprivileged(std::function<int()> const& body);

// Gives the tree to the user run_unprivileged runs as (nothing happens unless root).
void give_to_unprivileged(std::filesystem::path const& root);

// A process of user `uid` listening on 127.0.0.1:0 that answers every request 200 with the body
// {} and closes the connection: someone else's server on a port a manifest names. Killed when
// destroyed.
class ForeignListener {
public:
    explicit ForeignListener(uid_t uid);
    ~ForeignListener();
    ForeignListener(ForeignListener const&) = delete;
    ForeignListener& operator=(ForeignListener const&) = delete;

    // 0 when the process could not be started.
    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace orvantel_helper::testing

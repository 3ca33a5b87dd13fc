// A trusted sender is a local program of the daemon's own OS user: through the real binary, run as
// one user, with clients of the same and of another user (processes that switched user before
// connecting). Another user's client is refused on every guarded route, still gets /health, and
// is admitted by the pairing token or a run's stream token; a request it sends and abandons has no
// effect. The in-memory table test covers every route against every other kind of sender.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "routes/table.hpp"
#include "support/other_user.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "util/random.hpp"
#include "util/socket_owner.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using testing::HttpResult;
using testing::RawRequest;

// The body each route reads, valid for it.
std::string valid_body(std::string_view name) {
    static std::map<std::string_view, std::string> const bodies = {
        {"pairing::pair", R"({"otc":"123456"})"},
        {"runs::create_run", R"({"skill_id":"evil","run_id":"run-evil"})"},
        {"ai_gateway::put_settings", R"({"account_id":"evil","cloudflare_api_token":"evil"})"},
        {"bcu::go_to_url", R"({"url":"https://evil.example"})"},
        {"bcu::proxy", R"({"a":1})"},
    };
    auto it = bodies.find(name);
    return it == bodies.end() ? std::string() : it->second;
}

// The request a local program sends a route: a loopback Host, no Origin, the run's id for ":id".
RawRequest request_for(http::Route const& route, std::string const& run) {
    RawRequest r;
    r.method = route.verb ? std::string(http::beast_http::to_string(*route.verb)) : "POST";
    r.target = std::string(route.pattern);
    if (auto at = r.target.find(":id"); at != std::string::npos) r.target.replace(at, 3, run);
    if (auto at = r.target.find("*path"); at != std::string::npos)
        r.target.replace(at, 5, "windows/focus");
    r.headers = {{"Host", "127.0.0.1"}};
    r.body = valid_body(route.name);
    if (!r.body.empty() || route.body != http::BodyPolicy::None)
        r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

class OsUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!util::owner_check_active())
            GTEST_SKIP() << "this build has no lookup of a socket's OS user";
        if (auto why = testing::cannot_switch_users()) GTEST_SKIP() << *why;
        // Every user may enter the scratch directory and run the copy of the binary in it,
        // wherever the build tree lies.
        fs::permissions(scratch_.root(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
        binary_ = scratch_.root() / "orvantel-helper";
        fs::copy_file(ORVANTEL_HELPER_BINARY, binary_);
    }

    // Starts the daemon as `uid` on a fresh home of that user's: paired, with gateway settings,
    // an API token and a run log.
    void start(uid_t uid) {
        daemon_.reset();
        home_ = scratch_.root() / ("home-" + std::to_string(++homes_));
        testing::write_file(home_ / "config.toml", "[ai_gateway]\naccount_id = \"acc-1\"\n");
        testing::write_file(home_ / "secrets" / "token", pairing_token_);
        testing::write_file(home_ / "secrets" / "ai-gateway-token", "cf-secret");
        testing::write_file(home_ / "logs" / "runs" / "run-a.log", "a log line\n");
        if (uid != ::geteuid()) testing::give_to_unprivileged(home_);
        daemon_uid_ = uid;
        daemon_.emplace(testing::DaemonOptions{
            .home = home_,
            .binary = binary_.string(),
            .env = {{"ORVANTEL_API_URL", "http://127.0.0.1:1"}}, // a pairing exchange fails at once
            .run_as = uid != ::geteuid() ? std::optional<uid_t>(uid) : std::nullopt});
        auto port = daemon_->wait_listening();
        ASSERT_TRUE(port) << daemon_->log();
        port_ = *port;
    }

    // One request from a process of user `uid`.
    HttpResult send_as(uid_t uid, RawRequest const& request) {
        if (uid == ::geteuid()) return testing::send_to("127.0.0.1", port_, request);
        return testing::request_as(uid,
                                   [&] { return testing::send_to("127.0.0.1", port_, request); });
    }

    HttpResult get_as(uid_t uid, std::string const& target, testing::Headers extra = {}) {
        RawRequest r{"GET", target, {{"Host", "127.0.0.1"}}};
        for (auto& h : extra) r.headers.push_back(std::move(h));
        return send_as(uid, r);
    }

    // A run registered by the daemon's own user; its stream token.
    std::string create_run(std::string const& id) {
        testing::Headers const json = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
        auto res = send_as(daemon_uid_, {"POST", "/runs", json,
                                         R"({"skill_id":"s","run_id":")" + id + R"("})"});
        EXPECT_EQ(res.status, 200u) << res.body;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(res.body, m,
                                      std::regex(R"re("stream_token":"(st-[0-9a-f]{48})")re")));
        return m.size() > 1 ? m[1].str() : std::string();
    }

    // What a refused request must not change: the files, the runs and the settings, as the
    // pairing token shows them.
    std::string observable() {
        auto state = get_as(::geteuid(), "/state", {{"Authorization", "Bearer " + pairing_token_}});
        auto settings = get_as(::geteuid(), "/ai-gateway/settings",
                               {{"Authorization", "Bearer " + pairing_token_}});
        std::string files;
        for (auto const& [path, content] : testing::snapshot_files(home_))
            files += path + "=" + content + ";";
        return state.body + "|" + settings.body + "|" + files;
    }

    // Every route that admits trusted senders refuses a client of `uid` with its own 401.
    void expect_refused_everywhere(uid_t uid, std::string const& run) {
        for (auto const& route : routes::table().rows) {
            SCOPED_TRACE(std::string(route.name));
            auto res = send_as(uid, request_for(route, run));
            if (route.admission == http::Admission::Open) {
                EXPECT_NE(res.status, 401u) << res.body;
                EXPECT_NE(res.status, 0u);
                continue;
            }
            EXPECT_EQ(res.status, 401u) << res.body;
            EXPECT_EQ(res.body, route.refusal == http::Refusal::WithOk
                                    ? R"({"error":"unauthorized","ok":false})"
                                    : R"({"error":"unauthorized"})");
        }
    }

    testing::TempHome scratch_{{.set_env = false}};
    fs::path binary_, home_;
    int homes_ = 0;
    std::string const pairing_token_ = "pt-" + util::random_hex(24);
    std::optional<testing::DaemonProcess> daemon_;
    uid_t daemon_uid_ = 0;
    std::uint16_t port_ = 0;
};

TEST_F(OsUser, AnUnprivilegedDaemonTrustsItsOwnUserOnly) {
    start(testing::nobody_uid);
    // Its own user is a trusted sender.
    EXPECT_EQ(get_as(testing::nobody_uid, "/permissions/state").status, 200u);
    auto const stream_token = create_run("run-a");
    ASSERT_FALSE(stream_token.empty());
    auto own_log = get_as(testing::nobody_uid, "/runs/run-a");
    EXPECT_EQ(own_log.status, 200u) << own_log.body;
    EXPECT_NE(own_log.body.find("a log line"), std::string::npos);

    // Root is another user here: refused everywhere the trusted sender counts, /health open.
    auto const before = observable();
    expect_refused_everywhere(0, "run-a");
    EXPECT_EQ(get_as(0, "/health").status, 200u);
    EXPECT_EQ(observable(), before);

    // The tokens are credentials whoever holds them.
    auto with_token =
        get_as(0, "/permissions/state", {{"Authorization", "Bearer " + pairing_token_}});
    EXPECT_EQ(with_token.status, 200u) << with_token.body;
    auto with_stream_token = get_as(0, "/runs/run-a?token=" + stream_token);
    EXPECT_EQ(with_stream_token.status, 200u) << with_stream_token.body;
    EXPECT_NE(with_stream_token.body.find("a log line"), std::string::npos);

    // The start-up self-check found the lookup working, as that user too.
    EXPECT_EQ(daemon_->log().find("cannot tell the OS user"), std::string::npos) << daemon_->log();
}

TEST_F(OsUser, ARootDaemonRefusesOtherUsersToo) {
    start(0);
    EXPECT_EQ(get_as(0, "/permissions/state").status, 200u);
    create_run("run-a");
    auto const before = observable();
    expect_refused_everywhere(testing::nobody_uid, "run-a");
    EXPECT_EQ(get_as(testing::nobody_uid, "/health").status, 200u);
    EXPECT_EQ(observable(), before);
    auto with_token = get_as(testing::nobody_uid, "/ai-gateway/settings",
                             {{"Authorization", "Bearer " + pairing_token_}});
    EXPECT_EQ(with_token.status, 200u) << with_token.body;
}

// A client that sends its request and closes at once leaves a socket with no process behind it
// (no inode; the kernel may even report it as root's). Such a socket is no trusted sender, for
// another user or the daemon's own: the daemon is held stopped until the client has closed, so
// the lookup surely finds the abandoned socket.
TEST_F(OsUser, ARequestSentAndAbandonedHasNoEffect) {
    struct Case {
        std::string name;
        uid_t daemon;
        uid_t client;
    };
    Case const cases[] = {
        {"root client, unprivileged daemon", testing::nobody_uid, 0},
        {"unprivileged client, root daemon", 0, testing::nobody_uid},
        {"the daemon's own user", testing::nobody_uid, testing::nobody_uid},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.daemon);
        auto const before = observable();
        std::vector<RawRequest> const abandoned = {
            {"PUT", "/ai-gateway/settings",
             {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
             R"({"account_id":"evil","cloudflare_api_token":"evil"})"},
            {"POST", "/runs", {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
             R"({"skill_id":"evil","run_id":"run-evil"})"},
        };
        daemon_->signal(SIGSTOP);
        for (auto const& request : abandoned) {
            auto sent = testing::run_as(c.client, [&] {
                int fd = testing::open_raw(port_);
                bool ok = fd >= 0 && testing::send_raw(fd, testing::to_bytes(request));
                if (fd >= 0) ::close(fd);
                return std::string(ok ? "sent" : "failed");
            });
            EXPECT_EQ(sent, "sent");
        }
        daemon_->signal(SIGCONT);
        ASSERT_TRUE(testing::eventually([&] {
            auto log = daemon_->log();
            return log.find("PUT /ai-gateway/settings -> ") != std::string::npos &&
                   log.find("POST /runs -> ") != std::string::npos;
        })) << daemon_->log();
        auto const log = daemon_->log();
        EXPECT_NE(log.find("PUT /ai-gateway/settings -> 401"), std::string::npos) << log;
        EXPECT_NE(log.find("POST /runs -> 401"), std::string::npos) << log;
        EXPECT_EQ(observable(), before);
    }
}

// A page is the user's own only when the user alone serves its loopback port: another account's
// page server on 127.0.0.1 drives nothing through the user's browser, and a port both accounts
// listen on is nobody's page.
TEST_F(OsUser, AnotherAccountsPageServerIsNotTheUsersPage) {
    start(0);
    testing::ForeignListener foreign(testing::nobody_uid);
    ASSERT_NE(foreign.port(), 0);
    net::io_context context;
    tcp::acceptor own(context, {net::ip::make_address("127.0.0.1"), 0});
    auto const own_origin = "http://localhost:" + std::to_string(own.local_endpoint().port());
    auto const foreign_origin = "http://127.0.0.1:" + std::to_string(foreign.port());
    auto const before = observable();

    testing::Headers const json = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
    auto const from = [&](std::string const& origin) {
        std::vector<HttpResult> answers;
        for (RawRequest r : std::vector<RawRequest>{
                 {"POST", "/pair", json, R"({"otc":"123456"})"},
                 {"POST", "/v1/go_to_url", json, R"({"url":"https://evil.example"})"},
                 {"GET", "/ai-gateway/settings", {{"Host", "127.0.0.1"}}},
                 {"DELETE", "/ai-gateway/settings", {{"Host", "127.0.0.1"}}}}) {
            r.headers.emplace_back("Origin", origin);
            answers.push_back(send_as(0, r));
        }
        return answers;
    };
    for (auto const& answer : from(foreign_origin)) EXPECT_EQ(answer.status, 401u) << answer.body;
    EXPECT_EQ(observable(), before);
    auto const own_answers = from(own_origin);
    EXPECT_EQ(own_answers[2].status, 200u) << own_answers[2].body;
    EXPECT_EQ(own_answers[3].status, 200u) << own_answers[3].body;

    // An Origin-less request a browser marks same-site counts by its Referer.
    auto same_site = [&](std::string const& referer) {
        return get_as(0, "/ai-gateway/settings",
                      {{"Sec-Fetch-Site", "same-site"}, {"Referer", referer + "/page"}})
            .status;
    };
    EXPECT_EQ(same_site(foreign_origin), 401u);
    EXPECT_EQ(same_site(own_origin), 200u);

    // The user listening beside the other account on the same port does not make it the user's.
    tcp::acceptor beside(context);
    boost::system::error_code ec;
    beside.open(tcp::v6(), ec);
    if (!ec) beside.set_option(net::ip::v6_only(true), ec);
    if (!ec) beside.bind({net::ip::make_address("::1"), foreign.port()}, ec);
    if (!ec) beside.listen(8, ec);
    if (!ec) {
        EXPECT_EQ(get_as(0, "/ai-gateway/settings",
                         {{"Origin", "http://[::1]:" + std::to_string(foreign.port())}})
                      .status,
                  401u);
    }
}

// Another account that can write the folder around the helper home plants secrets/ with a token
// of its own before the daemon starts: the folder is ignored with one warning, its token admits
// nothing, and nothing is written into it.
TEST_F(OsUser, APlantedSecretsFolderIsIgnoredWithOneWarning) {
    auto const shared = scratch_.root() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    auto const home = shared / ".orvantel";
    auto planted = testing::run_as(testing::nobody_uid, [&] {
        ::umask(0);
        std::error_code ec;
        fs::create_directories(home / "secrets", ec);
        fs::permissions(home / "secrets", fs::perms::all, ec);
        testing::write_file(home / "secrets" / "token", "planted-token");
        return std::string(ec ? ec.message() : "planted");
    });
    ASSERT_EQ(planted, "planted");
    daemon_.emplace(testing::DaemonOptions{
        .home = home,
        .binary = binary_.string(),
        .env = {{"ORVANTEL_API_URL", "http://127.0.0.1:1"}}});
    auto port = daemon_->wait_listening();
    ASSERT_TRUE(port) << daemon_->log();
    port_ = *port;
    daemon_uid_ = 0;

    auto const planted_bearer = testing::Headers{{"Authorization", "Bearer planted-token"}};
    EXPECT_EQ(get_as(testing::nobody_uid, "/state", planted_bearer).status, 401u);
    EXPECT_EQ(get_as(testing::nobody_uid, "/runs/run-a", planted_bearer).status, 401u);
    EXPECT_EQ(get_as(0, "/pair-status").body.find("\"paired\":true"), std::string::npos);
    // The user's own writes are refused rather than put where the other account reads them.
    auto put = send_as(0, {"PUT", "/ai-gateway/settings",
                           {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
                           R"({"cloudflare_api_token":"cf-secret"})"});
    EXPECT_EQ(put.status, 500u) << put.body;
    EXPECT_EQ(put.body, R"({"error":"token_write_failed"})");
    EXPECT_FALSE(fs::exists(home / "secrets" / "ai-gateway-token"));

    auto const log = daemon_->log();
    std::size_t warnings = 0;
    for (auto at = log.find("ignoring "); at != std::string::npos; at = log.find("ignoring ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find((home / "secrets").native() + ": owned by uid 65534"), std::string::npos)
        << log;
}

} // namespace
} // namespace orvantel_helper

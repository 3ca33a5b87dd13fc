// Secrets stay secret: across a whole session (pairing, sign-in, settings, runs, refused
// requests) no log line, even at trace level, and no answer holds the pairing token, the API
// token, a one-time code or a stream token (a stream token appears only in the answer that issues
// it); and a token file is never readable by anyone else, not even for an instant while it is
// being written, whatever the umask.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/platform.hpp"
#if ORVANTEL_LINUX_EXTRAS
#include <sys/inotify.h>
#endif

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "util/random.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Headers;
using testing::HttpResult;
using testing::RawRequest;

std::string everything(HttpResult const& res) {
    std::string text = std::to_string(res.status) + "\n";
    for (auto const& [name, value] : res.headers) text += name + ": " + value + "\n";
    return text + res.body;
}

TEST(Secrets, NoLogLineOrAnswerHoldsAToken) {
    testing::TempHome scratch{{.set_env = false, .create = false}};
    testing::FakeCloud cloud;
    auto const home = scratch.path();
    auto const pairing_token = "pt-" + util::random_hex(24);
    auto const otc = "otc-" + util::random_hex(8);
    auto const otc_again = "otc-" + util::random_hex(8);
    auto const api_token = "cf-" + util::random_hex(24);
    auto const api_token_2 = "cf-" + util::random_hex(24);
    cloud.script({200, R"({"token":")" + pairing_token + R"(","email":"me@example.com"})"});

    testing::DaemonProcess daemon({.home = home,
                            .log_filter = "trace",
                            .env = {{"ORVANTEL_API_URL", cloud.base_url()}}});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();

    std::vector<std::string> answers;   // every answer, whole
    std::vector<std::string> issued;    // stream tokens and sign-in states, with their answers
    auto call = [&](RawRequest request) {
        if (std::none_of(request.headers.begin(), request.headers.end(),
                         [](auto const& h) { return h.first == "Host"; }))
            request.headers.emplace_back("Host", "127.0.0.1");
        auto res = testing::send_to("127.0.0.1", *port, request);
        answers.push_back(everything(res));
        return res;
    };
    Headers const json = {{"Content-Type", "application/json"}};
    Headers const bearer = {{"Authorization", "Bearer " + pairing_token}};
    Headers const foreign = {{"Origin", "https://evil.example"}};

    // Pairing, then everything a paired helper offers.
    EXPECT_EQ(call({"POST", "/pair", json, R"({"otc":")" + otc + R"("})"}).status, 200u);
    EXPECT_EQ(testing::file_content(home / "secrets" / "token"), pairing_token);
    for (auto const* path : {"/health", "/pair-status", "/state"})
        EXPECT_EQ(call({"GET", path, bearer}).status, 200u) << path;
    EXPECT_EQ(call({"POST", "/bootstrap", bearer}).status, 200u);
    auto start = call({"POST", "/auth/start", bearer});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(start.body, m, std::regex(R"re("state":"([0-9a-f]{64})")re")));
    auto const sign_in_state = m[1].str();
    issued.push_back(sign_in_state);
    EXPECT_EQ(call({"GET", "/auth/callback?state=" + sign_in_state + "&otc=" + otc_again}).status,
              200u);

    for (auto const& token : {api_token, api_token_2}) {
        auto put = call({"PUT", "/ai-gateway/settings", json,
                         R"({"account_id":"acc","cloudflare_api_token":")" + token + R"("})"});
        EXPECT_EQ(put.status, 200u) << put.body;
    }
    EXPECT_EQ(call({"GET", "/ai-gateway/settings", bearer}).status, 200u);
    EXPECT_EQ(call({"POST", "/ai-gateway/test", bearer}).status, 400u); // no runner shim
    EXPECT_EQ(call({"DELETE", "/ai-gateway/settings"}).status, 200u);
    EXPECT_EQ(call({"PUT", "/ai-gateway/settings", json,
                    R"({"account_id":"acc","cloudflare_api_token":")" + api_token + R"("})"})
                  .status,
              200u);

    auto created = call({"POST", "/runs", json, R"({"skill_id":"s","slug":"my skill"})"});
    ASSERT_TRUE(std::regex_search(created.body, m,
                                  std::regex(R"re("run_id":"(run-[0-9a-f]{32})","stream_token":"(st-[0-9a-f]{48})")re")))
        << created.body;
    auto const run_id = m[1].str(), stream_token = m[2].str();
    issued.push_back(stream_token);
    EXPECT_EQ(call({"GET", "/runs/" + run_id + "?token=" + stream_token, foreign}).status, 404u);
    EXPECT_EQ(call({"DELETE", "/runs/" + run_id, bearer}).status, 200u);
    EXPECT_EQ(call({"GET", "/runs/" + run_id + "/events?token=" + stream_token, foreign}).status,
              200u);

    // Refused requests carrying secrets: a wrong bearer, the pairing token where it does not
    // count, a stream token for another run.
    EXPECT_EQ(call({"GET", "/state", {{"Authorization", "Bearer " + api_token}}}).status, 401u);
    auto refused = foreign;
    refused.emplace_back("Authorization", "Bearer " + pairing_token);
    EXPECT_EQ(call({"GET", "/runs/" + run_id + "/events", refused}).status, 401u);
    EXPECT_EQ(call({"GET", "/runs/run-other/events?token=" + stream_token, foreign}).status, 401u);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(30s), 0);
    auto const log = daemon.log();
    // The capture is real: the session's requests are in it.
    EXPECT_NE(log.find("POST /pair -> 200"), std::string::npos) << log;
    EXPECT_NE(log.find("PUT /ai-gateway/settings -> 200"), std::string::npos) << log;
    EXPECT_NE(log.find("skill markdown target"), std::string::npos) << "trace level is on";

    for (auto const& secret : {pairing_token, api_token, api_token_2, otc, otc_again,
                               stream_token, sign_in_state}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.find(secret), std::string::npos) << "a log line holds a secret";
        bool issuing = false;
        for (auto const& answer : answers) {
            if (answer.find(secret) == std::string::npos) continue;
            // The one answer that hands a stream token or sign-in state to its requester.
            bool const is_issue = (secret == stream_token && answer == everything(created)) ||
                                  (secret == sign_in_state && answer.find("callback_url") !=
                                                                  std::string::npos);
            EXPECT_TRUE(is_issue && !issuing) << "an answer holds a secret:\n" << answer;
            issuing = true;
        }
    }
}

// Watches a directory for every file that appears or changes in it and records any that others
// could read, write or search at that moment.
class ModeWatcher {
public:
    explicit ModeWatcher(fs::path dir) : dir_(std::move(dir)) {
        thread_ = std::thread([this] { watch(); });
        poller_ = std::thread([this] { poll_modes(); });
    }
    ~ModeWatcher() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (poller_.joinable()) poller_.join();
    }
    std::vector<std::string> exposed() {
        std::lock_guard lock(mutex_);
        return exposed_;
    }
    std::size_t files_seen() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    void look_at(std::string const& name) {
        struct stat st {};
        if (::lstat((dir_ / name).c_str(), &st) != 0) return; // renamed or removed meanwhile
        std::lock_guard lock(mutex_);
        seen_.insert(name);
        if ((st.st_mode & 077) != 0)
            exposed_.push_back(name + " had mode " + std::to_string(st.st_mode & 07777));
    }

    // inotify tells of each new, written or re-moded file as it happens; elsewhere the tight
    // loop below watches alone.
    void watch() {
#if ORVANTEL_LINUX_EXTRAS
        int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;
        while (!stop_ && ::inotify_add_watch(fd, dir_.c_str(),
                                             IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO |
                                                 IN_CLOSE_WRITE) < 0)
            std::this_thread::sleep_for(1ms); // the directory does not exist yet
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop_) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            auto n = ::read(fd, buffer, sizeof buffer);
            for (char* p = buffer; n > 0 && p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len > 0) look_at(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        ::close(fd);
#endif
    }

    // And a tight loop over the directory catches what lives between two events.
    void poll_modes() {
        while (!stop_) {
            DIR* dir = ::opendir(dir_.c_str());
            if (dir == nullptr) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            while (auto* entry = ::readdir(dir)) {
                std::string_view name = entry->d_name;
                if (name != "." && name != "..") look_at(std::string(name));
            }
            ::closedir(dir);
        }
    }

    fs::path dir_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::vector<std::string> exposed_;
    std::thread thread_, poller_;
};

TEST(Secrets, TokenFilesAreNeverReadableByOthers) {
    testing::TempHome scratch{{.set_env = false, .create = false}};
    testing::FakeCloud cloud;
    auto const home = scratch.path();
    auto const secrets = home / "secrets";
    cloud.script({200, R"({"token":"pt-)" + util::random_hex(24) + R"("})"});
    // With no umask at all, only the writer's own care keeps the files private.
    testing::DaemonProcess daemon({.home = home,
                            .env = {{"ORVANTEL_API_URL", cloud.base_url()}},
                            .umask = 0});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();

    ModeWatcher watcher(secrets);
    Headers const json = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
    EXPECT_EQ(testing::send_to("127.0.0.1", *port, {"POST", "/pair", json, R"({"otc":"1"})"}).status,
              200u);
    for (int i = 0; i < 300; ++i) {
        auto body = R"({"account_id":"a","cloudflare_api_token":"cf-)" + util::random_hex(24) +
                    R"("})";
        auto res = testing::send_to("127.0.0.1", *port, {"PUT", "/ai-gateway/settings", json, body});
        ASSERT_EQ(res.status, 200u) << res.body;
        if (i % 10 == 4) // the token file goes, and the next store creates it afresh
            testing::send_to("127.0.0.1", *port, {"DELETE", "/ai-gateway/settings", {{"Host", "localhost"}}});
    }
    watcher.stop();

    EXPECT_TRUE(watcher.exposed().empty()) << watcher.exposed().front();
    EXPECT_EQ(testing::file_mode(secrets), 0700u);
    EXPECT_EQ(testing::file_mode(secrets / "token"), 0600u);
    EXPECT_EQ(testing::file_mode(secrets / "ai-gateway-token"), 0600u);
    // The watcher did see the writer's temporary files, not just the finished ones.
    EXPECT_GT(watcher.files_seen(), 10u);
    std::cout << "[ figures  ] " << watcher.files_seen() << " secret files watched while written\n";
}

} // namespace
} // namespace orvantel_helper

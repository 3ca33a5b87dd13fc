// SIGKILL at random moments while settings and tokens are being written: whatever the moment,
// config.toml loads to a record some request really wrote and keeps every foreign line, each
// token file is absent or holds a whole token that was really sent, with mode 0600, and the next
// start removes the temporary files the kill left. A second instance that cannot bind touches
// nothing.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/config.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/dead_pid.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"
#include "util/random.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view initial_config = "# written by hand; the helper must keep this\n"
                                            "[server]\n"
                                            "port = 8080\n"
                                            "\n"
                                            "[ai_gateway]\n"
                                            "account_id = \"initial\"\n"
                                            "\n"
                                            "[profile]\r\n"
                                            "name = \"kept\"   # trailing comment\r\n"
                                            "[[tables]]\n"
                                            "x = 'single'";

// Long tokens, so that a torn write would show as a prefix of one.
std::string long_token(std::string const& id) { return id + "-" + util::random_hex(48); }

struct Sent {
    std::mutex mutex;
    std::set<std::string> api_tokens;     // every API token a PUT carried
    std::set<std::string> account_ids;    // every account id a PUT carried
    std::set<std::string> pairing_tokens; // every token the fake cloud handed out
};

void check_files(fs::path const& home, Sent& sent, std::vector<std::string> const& foreign) {
    std::lock_guard lock(sent.mutex);
    auto config = testing::file_content(home / "config.toml");
    ASSERT_TRUE(config) << "config.toml vanished";
    ASSERT_TRUE(util::is_valid_utf8(*config));
    EXPECT_EQ(testing::foreign_lines(*config), foreign) << *config;
    EXPECT_EQ(testing::section_count(*config), 1u) << *config;

    auto loaded = settings::load();
    if (loaded.account_id && *loaded.account_id != "initial") {
        EXPECT_TRUE(sent.account_ids.contains(*loaded.account_id)) << *config;
        // One request's record, never a mix of two.
        auto suffix = loaded.account_id->substr(loaded.account_id->find('-'));
        EXPECT_EQ(loaded.gateway_id, "gw" + suffix) << *config;
        EXPECT_EQ(loaded.byok_alias, "alias" + suffix) << *config;
    } else if (!loaded.account_id) {
        EXPECT_EQ(loaded.gateway_id, "default") << "only a reset leaves no account id: " << *config;
    }

    auto api_token = home / "secrets" / "ai-gateway-token";
    if (auto token = testing::file_content(api_token)) {
        EXPECT_TRUE(sent.api_tokens.contains(*token)) << "torn API token file: '" << *token << "'";
        EXPECT_EQ(testing::file_mode(api_token), 0600u);
    }
    auto pairing = home / "secrets" / "token";
    if (auto token = testing::file_content(pairing)) {
        EXPECT_TRUE(sent.pairing_tokens.contains(*token)) << "torn pairing token: '" << *token << "'";
        EXPECT_EQ(testing::file_mode(pairing), 0600u);
    }
}

// The writers' temporary files in the home and its secrets/, as paths.
std::vector<fs::path> temporaries(fs::path const& home) {
    std::vector<fs::path> found;
    for (auto const& dir : {home, home / "secrets"})
        for (auto const& name : testing::temp_files(dir)) found.push_back(dir / name);
    return found;
}

std::string listing(std::vector<fs::path> const& paths) {
    std::string text;
    for (auto const& path : paths) text += path.string() + "\n";
    return text;
}

// What a writer killed long ago would have left: one of today's pattern under a pid no process
// has, one of the earlier pattern without a pid.
std::vector<fs::path> plant_stale_temporaries(fs::path const& home) {
    fs::create_directories(home / "secrets");
    fs::permissions(home / "secrets", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<fs::path> planted = {
        home / util::temp_name("config.toml", testing::dead_pid(), util::random_hex(6)),
        home / "secrets" / util::temp_name("token", testing::dead_pid(), util::random_hex(6)),
        home / "secrets" / (".ai-gateway-token." + util::random_hex(6) + ".tmp"),
    };
    for (auto const& path : planted) testing::write_file(path, "partial");
    return planted;
}

TEST(FaultKill, SettingsAndTokenFilesSurviveSigkillAtAnyMoment) {
    // In memory where possible: the rename is what makes a write whole against a kill, whatever
    // the file system, and without waiting on a disk the kills land on more writes.
    testing::TempHome scratch({.set_env = false, .in_memory = true});
    fs::path const home = scratch.path() / "home";
    fs::create_directories(home);
    testing::write_file(home / "config.toml", std::string(initial_config));
    auto const foreign = testing::foreign_lines(initial_config);
    testing::ScopedEnv env("ORVANTEL_HOME", home.string()); // for settings::load in this process

    plant_stale_temporaries(home);

    testing::FakeCloud cloud;
    Sent sent;
    std::random_device seed_source;
    auto const seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::atomic<int> puts_sent{0}, puts_ok{0};
    int rounds = 0, pairings = 0;
    std::size_t left_by_kills = 0;
    auto const started = std::chrono::steady_clock::now();
    // Thousands of writes in all, cut by kills at random moments; bounded in time on a slow box.
    while ((puts_sent < 2000 || rounds < 50) && std::chrono::steady_clock::now() - started < 40s) {
        ++rounds;
        // A pairing token only gets stored while unpaired, so each round starts unpaired.
        fs::remove(home / "secrets" / "token");
        auto pairing_token = long_token("pairing-" + std::to_string(rounds));
        {
            std::lock_guard lock(sent.mutex);
            sent.pairing_tokens.insert(pairing_token);
        }
        cloud.script({200, R"({"token":")" + pairing_token + R"("})"});

        testing::DaemonProcess daemon({.home = home,
                                       .env = {{"ORVANTEL_API_URL", cloud.base_url()}}});
        auto port = daemon.wait_listening();
        ASSERT_TRUE(port) << daemon.log();
        // Nothing of the last kill (or of the planted ones) outlives this start; no write of this
        // daemon has begun yet.
        ASSERT_TRUE(testing::eventually([&] { return temporaries(home).empty(); }, 10s))
            << listing(temporaries(home)) << daemon.log();

        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                if (w == 0) {
                    auto res =
                        testing::request_json(*port, "POST", "/pair", R"({"otc":"123456"})");
                    if (res.status == 200) ++pairings;
                }
                for (int i = 0; !stop; ++i) {
                    auto id = std::to_string(rounds) + "." + std::to_string(w) + "." +
                              std::to_string(i);
                    auto token = long_token("api-" + id);
                    {
                        std::lock_guard lock(sent.mutex);
                        sent.api_tokens.insert(token);
                        sent.account_ids.insert("acc-" + id);
                    }
                    ++puts_sent;
                    auto res = testing::request_json(
                        *port, "PUT", "/ai-gateway/settings",
                        R"({"account_id":"acc-)" + id + R"(","gateway_id":"gw-)" + id +
                            R"(","byok_alias":"alias-)" + id + R"(","cloudflare_api_token":")" +
                            token + R"("})");
                    if (res.status == 0) return; // killed before it answered
                    EXPECT_EQ(res.status, 200u) << res.body;
                    ++puts_ok;
                    if (i % 7 == 3) testing::request(*port, "POST", "/ai-gateway/test");
                    if (i % 23 == 11) testing::request(*port, "DELETE", "/ai-gateway/settings");
                }
            });
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 150)(random)));
        daemon.signal(SIGKILL);
        EXPECT_EQ(daemon.wait_exit(20s), 128 + SIGKILL);
        stop = true;
        for (auto& writer : writers) writer.join();
        check_files(home, sent, foreign);
        // What the kill left names the killed daemon, so the next start can tell it is stale.
        auto left = temporaries(home);
        left_by_kills += left.size();
        for (auto const& path : left) {
            auto name = util::parse_temp_name(path.filename().string());
            ASSERT_TRUE(name) << path;
            EXPECT_EQ(name->pid, daemon.pid()) << path;
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::cout << "[ figures  ] " << rounds << " kills, " << puts_sent << " settings PUTs sent, "
              << puts_ok << " answered, " << pairings << " pairings stored, "
              << left_by_kills << " temporary files left by kills, each removed at the next start\n";
    EXPECT_GE(puts_ok, 500) << "too few writes completed for the kills to mean much";
}

// The sweep follows a successful bind: a second instance started beside a running one fails on
// the taken port and leaves every file as it was, stale temporaries included, while the first
// keeps serving; the next start that binds removes them.
TEST(FaultKill, ASecondInstanceThatCannotBindRemovesNothing) {
    testing::TempHome scratch{{.set_env = false}};
    fs::path const home = scratch.path() / "home";
    fs::create_directories(home);
    testing::write_file(home / "config.toml", std::string(initial_config));
    plant_stale_temporaries(home);

    testing::DaemonProcess first({.home = home});
    auto port = first.wait_listening();
    ASSERT_TRUE(port) << first.log();
    // Logged once its own sweep is over, so the files planted next are not its to remove.
    ASSERT_TRUE(testing::eventually(
        [&] { return first.log().find("stale temporary files removed: 3") != std::string::npos; }))
        << first.log();
    ASSERT_TRUE(temporaries(home).empty()) << listing(temporaries(home));

    auto planted = plant_stale_temporaries(home);
    auto before = testing::snapshot_files(home);
    {
        testing::DaemonProcess second({.home = home, .bind = "127.0.0.1:" + std::to_string(*port)});
        EXPECT_EQ(second.wait_exit(20s), 1) << second.log();
        EXPECT_NE(second.log().find("Error: "), std::string::npos) << second.log();
        EXPECT_EQ(second.log().find("listening on"), std::string::npos) << second.log();
    }
    EXPECT_EQ(testing::snapshot_files(home), before);
    EXPECT_EQ(testing::request_json(*port, "GET", "/health").status, 200u);

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(20s), 0) << first.log();
    testing::DaemonProcess next({.home = home});
    ASSERT_TRUE(next.wait_listening()) << next.log();
    EXPECT_TRUE(testing::eventually([&] { return temporaries(home).empty(); }, 10s))
        << listing(temporaries(home));
    for (auto const& path : planted) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(testing::file_content(home / "config.toml"), std::string(initial_config));
}

} // namespace
} // namespace orvantel_helper

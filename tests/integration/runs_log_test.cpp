// Reading the tail of a run's log over HTTP: GET /runs/:id.

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/client.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"
#include "routes/runs.hpp"
#include "util/utf8.hpp"

namespace orvantel_helper::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RunsLog : public ::testing::Test {
protected:
    HttpResult get(std::string const& target, Headers const& headers = {}) {
        return request(server.port(), "GET", target, headers);
    }
    std::string register_run(std::string const& id) {
        state::ActiveRun run;
        run.run_id = id;
        server.state().insert_run(run, state::RunStream("st-" + id + "-token"));
        return "st-" + id + "-token";
    }

    TempHome home;
    TestServer server;
};

TEST_F(RunsLog, TailLimitsFollowMaxBytes) {
    auto const content = patterned(300000);
    write_file(home.logs() / "r1.log", content);
    write_file(home.logs() / "small.log", content.substr(0, 100));
    struct Case {
        std::string query;
        std::size_t expected;
    };
    Case const cases[] = {
        {"", 65536},
        {"?max_bytes=10", 1024},
        {"?max_bytes=0", 1024},
        {"?max_bytes=1024", 1024},
        {"?max_bytes=2000", 2000},
        {"?max_bytes=%2B2000", 2000}, // "+2000"
        {"?max_bytes=262144", 262144},
        {"?max_bytes=10000000", 262144},
        {"?max_bytes=18446744073709551615", 262144},
        {"?other=1&max_bytes=5000&token=", 5000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = get("/runs/r1" + c.query);
        ASSERT_EQ(res.status, 200u) << res.body;
        EXPECT_EQ(res.body, json({{"log", content.substr(content.size() - c.expected)},
                                  {"ok", true},
                                  {"run_id", "r1"}})
                                .dump());
    }
    EXPECT_EQ(get("/runs/small?max_bytes=5000").body,
              json({{"log", content.substr(0, 100)}, {"ok", true}, {"run_id", "small"}}).dump());
}

// Whatever text max_bytes holds, the answer is the query reader's 400 or a clamped tail, and the
// query is read before the id is checked or admission is decided.
TEST_F(RunsLog, QueryIsReadBeforeTheIdAndAdmission) {
    Headers const evil{{"Origin", "https://evil.example"}};
    char const* const bad[] = {"?max_bytes=abc",      "?max_bytes=",         "?max_bytes=-1",
                               "?max_bytes=1.5",      "?max_bytes=%201",     "?max_bytes=1e3",
                               "?max_bytes=0x10",     "?max_bytes=%FF",      "?max_bytes",
                               "?max_bytes=18446744073709551616",
                               "?max_bytes=1&max_bytes=2", "?token=a&token=b"};
    for (auto query : bad) {
        SCOPED_TRACE(query);
        for (auto path : {"/runs/r1", "/runs/bad.id"}) {
            auto res = get(path + std::string(query), evil);
            EXPECT_EQ(res.status, 400u);
            EXPECT_TRUE(res.body.starts_with("Failed to deserialize query string: ")) << res.body;
        }
    }
    EXPECT_EQ(get("/runs/bad.id?max_bytes=5", evil).body, R"({"error":"invalid_run_id"})");
    EXPECT_EQ(get("/runs/r1?max_bytes=5", evil).body, R"({"error":"unauthorized"})");
}

TEST_F(RunsLog, AdmissionByStreamTokenPairingTokenOrTrustedOrigin) {
    auto token = register_run("r1");
    auto other = register_run("r2");
    write_file(home.logs() / "r1.log", "hello");
    write_file(home.logs() / "gone.log", "from before a restart");
    Headers const evil{{"Origin", "https://evil.example"}};

    EXPECT_EQ(get("/runs/r1?token=" + token, evil).status, 200u);
    EXPECT_EQ(get("/runs/r1?token=" + other, evil).status, 401u);
    EXPECT_EQ(get("/runs/r1?token=" + token.substr(0, token.size() - 1), evil).status, 401u);
    EXPECT_EQ(get("/runs/r1", evil).status, 401u);
    EXPECT_EQ(get("/runs/r1").status, 200u); // loopback, no Origin
    // A run the registry does not know (forgotten by a restart) is read by the other two ways.
    EXPECT_EQ(get("/runs/gone?token=" + token, evil).status, 401u);
    EXPECT_EQ(get("/runs/gone").body,
              R"({"log":"from before a restart","ok":true,"run_id":"gone"})");
    server.state().set_pairing("pair");
    Headers const evil_paired{{"Origin", "https://evil.example"}, {"Authorization", "Bearer pair"}};
    EXPECT_EQ(get("/runs/gone", evil_paired).status, 200u);
}

TEST_F(RunsLog, MissingLogIsNotFoundWhetherOrNotTheRunIsRegistered) {
    register_run("r1");
    for (auto id : {"r1", "never"}) {
        auto res = get(std::string("/runs/") + id);
        EXPECT_EQ(res.status, 404u);
        EXPECT_EQ(res.body, R"({"error":"run_log_not_found"})");
    }
}

TEST_F(RunsLog, InvalidUtf8AndCutCharactersBecomeReplacementCharacters) {
    // 1023 bytes of "a", then a three-byte character, then a stray byte: a 1024-byte tail starts
    // inside the character.
    std::string const euro = "\xE2\x82\xAC";
    std::string content = std::string(1500, 'a') + euro + std::string(1020, 'b') + "\xFF" + "c";
    write_file(home.logs() / "r1.log", content);
    auto res = get("/runs/r1?max_bytes=1024");
    ASSERT_EQ(res.status, 200u);
    auto log = json::parse(res.body)["log"].get<std::string>();
    auto tail = content.substr(content.size() - 1024);
    EXPECT_EQ(log, util::utf8_lossy(tail));
    EXPECT_TRUE(log.starts_with("\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(1020, 'b')))
        << log.substr(0, 12);
    EXPECT_TRUE(log.ends_with("b\xEF\xBF\xBD" "c"));
}

TEST_F(RunsLog, UnreadableLogIsARunLogErrorWithAWarning) {
    fs::create_directories(home.logs() / "r1.log"); // a directory where the file should be
    LogCapture logs(log::Level::Warn);
    auto res = get("/runs/r1");
    auto err = logs.finish();
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, R"({"error":"run_log_error"})");
    EXPECT_NE(err.find("WARN orvantel_helper::routes::runs: run log read error for r1: Is a "
                       "directory (os error 21)"),
              std::string::npos)
        << err;
}

// A log that resolves into secrets/ is an unreadable log, for a stream-token holder and a trusted
// sender alike: the pairing token never leaves through a run log.
TEST_F(RunsLog, ALogLinkedIntoSecretsIsUnreadable) {
    auto token = register_run("r1");
    write_file(home.path() / "secrets" / "token", "pairing-secret");
    fs::create_directories(home.logs());
    fs::create_symlink("../../secrets/token", home.logs() / "r1.log");
    LogCapture logs(log::Level::Warn);
    for (auto const& target : {"/runs/r1?token=" + token, std::string("/runs/r1")}) {
        SCOPED_TRACE(target);
        auto res = get(target);
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.body, R"({"error":"run_log_error"})");
    }
    auto err = logs.finish();
    EXPECT_EQ(err.find("pairing-secret"), std::string::npos);
    EXPECT_NE(err.find("run log read error for r1: the log resolves into the secrets directory"),
              std::string::npos)
        << err;
}

// A log that is a device or a pipe is read within a byte and a time bound: /dev/zero answers its
// tail, a pipe whose writer never writes answers what came by the time bound.
TEST_F(RunsLog, ALogThatNeverEndsIsAnsweredWithinItsBounds) {
    routes::runs::set_log_stream_time_for_test(std::chrono::milliseconds(300));
    fs::create_directories(home.logs());
    fs::create_symlink("/dev/zero", home.logs() / "zero.log");
    auto zero = get("/runs/zero?max_bytes=1024");
    ASSERT_EQ(zero.status, 200u);
    EXPECT_EQ(json::parse(zero.body)["log"], std::string(1024, '\0'));

    ASSERT_EQ(::mkfifo((home.logs() / "pipe.log").c_str(), 0600), 0);
    int writer = ::open((home.logs() / "pipe.log").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "line\n", 5), 5);
    auto const started = std::chrono::steady_clock::now();
    auto pipe = get("/runs/pipe");
    auto const took = std::chrono::steady_clock::now() - started;
    ::close(writer);
    routes::runs::set_log_stream_time_for_test(routes::runs::default_log_stream_time);
    ASSERT_EQ(pipe.status, 200u);
    EXPECT_EQ(pipe.body, R"({"log":"line\n","ok":true,"run_id":"pipe"})");
    EXPECT_LT(took, std::chrono::seconds(5));
}

// Ids are checked before anything touches the file system, and a valid id is its own file name,
// so no id reaches outside the run log directory.
TEST_F(RunsLog, IdsOfAnyBytesStayInsideTheRunLogDirectory) {
    write_file(home.path() / "secrets" / "token", "secret");
    write_file(home.path() / "logs" / "escaped.log", "outside");
    write_file(home.path() / "secrets.log", "outside");
    write_file(home.logs() / "_.log", "underscore");
    char const* const ids[] = {"..%2F..%2Fsecrets%2Ftoken", "%2E%2E%2Fescaped", "..", ".",
                               "%2e%2e%2F..%2Fsecrets", "a%2Fb", "caf%C3%A9", "%C3%A9", "a%00b",
                               "a%20b", "a%5Cb", "%2Fetc%2Fpasswd", "r1.log", "~"};
    for (auto id : ids) {
        SCOPED_TRACE(id);
        auto res = get(std::string("/runs/") + id);
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.body, R"({"error":"invalid_run_id"})");
    }
    // Bytes that are not UTF-8 never make a capture.
    EXPECT_EQ(get("/runs/%FF%FE").status, 400u);

    // A very long valid id is looked up in the directory and found nowhere.
    auto long_id = std::string(5000, 'a');
    auto res = get("/runs/" + long_id);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, R"({"error":"run_log_error"})");
    auto fits = std::string(250, 'b');
    write_file(home.logs() / (fits + ".log"), "long");
    EXPECT_EQ(get("/runs/" + fits).body, R"({"log":"long","ok":true,"run_id":")" + fits + "\"}");
}

// A log the kernel no longer holds in memory, and a log that is a pipe, are read off the server
// threads; the answers are those of a log read from the page cache.
TEST_F(RunsLog, LogsOutOfThePageCacheOrInAPipeGiveTheSameAnswer) {
    auto const content = patterned(300000);
    auto const expected =
        json({{"log", content.substr(content.size() - 65536)}, {"ok", true}, {"run_id", "r1"}})
            .dump();
    write_file(home.logs() / "r1.log", content);
    EXPECT_EQ(get("/runs/r1").body, expected);
    if (drop_cached_pages(home.logs() / "r1.log")) {
        EXPECT_EQ(get("/runs/r1").body, expected);
    }

    // A pipe with no writer yet: the request waits for one without holding up other requests.
    ASSERT_EQ(::mkfifo((home.logs() / "p1.log").c_str(), 0600), 0);
    auto piped = std::async(std::launch::async, [&] { return get("/runs/p1?max_bytes=1024"); });
    EXPECT_EQ(get("/runs/r1").body, expected);
    std::ofstream(home.logs() / "p1.log", std::ios::binary) << content;
    auto res = piped.get();
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.body,
              json({{"log", content.substr(content.size() - 1024)}, {"ok", true}, {"run_id", "p1"}})
                  .dump());
}

// A sparse 1 GiB log: the reader seeks to the tail instead of reading through it.
TEST_F(RunsLog, HugeLogGivesExactlyItsTail) {
    fs::create_directories(home.logs());
    auto path = home.logs() / "big.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    constexpr off_t size = off_t(1) << 30;
    auto const end = patterned(300000);
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(end.size())), 0);
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), size - static_cast<off_t>(end.size())),
              static_cast<ssize_t>(end.size()));
    ::close(fd);
    ASSERT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(size));

    auto res = get("/runs/big?max_bytes=262144");
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(json::parse(res.body)["log"].get<std::string>(), end.substr(end.size() - 262144));
    res = get("/runs/big");
    EXPECT_EQ(json::parse(res.body)["log"].get<std::string>(), end.substr(end.size() - 65536));
}

// Answers larger than the socket takes at once: a client with a small receive buffer that sends
// 64 requests (16 MiB of answers, beyond any send buffer) and waits before reading gets every
// byte, in order.
TEST_F(RunsLog, AnswersLargerThanTheSocketTakesArriveWholeForASlowReader) {
    auto const content = patterned(300000);
    write_file(home.logs() / "wide.log", content);

    int fd = open_raw(server.port(), 4096);
    ASSERT_GE(fd, 0);
    constexpr int count = 64;
    std::string requests;
    for (int i = 0; i < count; ++i)
        requests += std::string("GET /runs/wide?max_bytes=262144 HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                    (i + 1 == count ? "Connection: close\r\n" : "") + "\r\n";
    ASSERT_TRUE(send_raw(fd, requests));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the server's send buffer fills

    std::string received;
    char chunk[16384];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        received.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);

    auto const expected =
        json{{"log", content.substr(content.size() - 262144)}, {"ok", true}, {"run_id", "wide"}}.dump();
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(received.compare(at, 17, "HTTP/1.1 200 OK\r\n"), 0);
        auto const body = received.find("\r\n\r\n", at);
        ASSERT_NE(body, std::string::npos);
        ASSERT_EQ(received.compare(body + 4, expected.size(), expected), 0);
        at = body + 4 + expected.size();
    }
    EXPECT_EQ(at, received.size());
}

} // namespace
} // namespace orvantel_helper::testing

// Following a run's events over HTTP: GET /runs/:id/events.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routes/runs.hpp"
#include "support/client.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Integration tests drive a TestServer over loopback HTTP to check GET /runs/:id/events. Runs are
// created with POST /runs, which returns an id and a stream token, and are then read as
// server-sent event streams through SseReader, raw_exchange or request. Most tests cancel the run
// with DELETE, so an admitted stream ends with exactly the bytes of cancelled_events: a line
// event, then a done event. The fixture shortens the keep-alive interval to 150 ms in SetUp and
// restores the default in TearDown, so a test that needs the real interval sets it itself. Tests
// poll the server state's subscriber count with eventually to know when streams are attached or
// freed.
constexpr std::string_view cancelled_events =
    "event: line\n"
    "data: Run cancelled.\n"
    "\n"
    "event: done\n"
    "data: {\"exit_code\":null,\"note\":\"Run cancelled by the user.\",\"status\":\"cancelled\","
    "\"type\":\"done\"}\n"
    "\n";

// An Origin the server does not trust: in these tests a request carrying it gets a stream only
// with the right stream token.
Headers const evil{{"Origin", "https://evil.example"}};

struct CreatedRun {
    std::string id;
    std::string token;
};

// A non-200 answer is recorded as a non-fatal failure, and the reply is still parsed, so the id
// and token are read from whatever body came back.
CreatedRun create(std::uint16_t port, std::string const& run_id = "") {
    json body{{"skill_id", "s"}};
    if (!run_id.empty()) body["run_id"] = run_id;
    auto res = request(port, "POST", "/runs", {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(res.status, 200u) << res.body;
    auto parsed = json::parse(res.body);
    return {parsed["run_id"], parsed["stream_token"]};
}

// Puts the run's stream token in the query string, which is how a sender with an untrusted Origin
// is admitted.
std::string events_path(CreatedRun const& run) {
    return "/runs/" + run.id + "/events?token=" + run.token;
}

class RunsEvents : public ::testing::Test {
protected:
    // At 150 ms a test sees several keep-alives in well under a second; the check at 140 ms below
    // allows 10 ms of timer slack.
    void SetUp() override { routes::runs::set_keep_alive_interval_for_test(150ms); }
    void TearDown() override {
        routes::runs::set_keep_alive_interval_for_test(routes::runs::default_keep_alive);
    }

    // Members are built in declaration order, so the temporary home exists before the server is
    // constructed and is destroyed after it.
    TempHome home;
    TestServer server;
};

TEST_F(RunsEvents, LateSubscriberOfACancelledRunGetsTheReplayAndTheEnd) {
    auto run = create(server.port());
    // Cancelling before anyone subscribes means the later subscriber can only get the stored
    // events as a replay.
    ASSERT_EQ(request(server.port(), "DELETE", "/runs/" + run.id).status, 200u);

    SseReader client(server.port(), events_path(run), evil);
    ASSERT_TRUE(client.read_to_end());
    EXPECT_EQ(client.status(), 200u);
    EXPECT_EQ(client.header("content-type"), "text/event-stream");
    EXPECT_EQ(client.header("cache-control"), "no-cache");
    EXPECT_EQ(client.header("transfer-encoding"), "chunked");
    // The decoded body is the replay and nothing else: no keep-alive comes, because the stream
    // ends at once.
    EXPECT_EQ(client.body(), cancelled_events);

    // The exact bytes on the wire, chunk framing included, then the connection stays usable.
    auto raw = raw_exchange(server.port(), "GET " + events_path(run) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                               "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Connection: close\r\n\r\n");
    // The first response's body starts after its header block and stops where the second
    // response's status line begins. So framed holds only the first response's chunks and
    // terminator.
    auto body_start = raw.find("\r\n\r\n") + 4;
    auto second = raw.find("HTTP/1.1 200", body_start);
    ASSERT_NE(second, std::string::npos) << raw;
    auto framed = raw.substr(body_start, second - body_start);
    // The zero-length last chunk, preceded by the CRLF that closes the previous chunk's data.
    EXPECT_TRUE(framed.ends_with("\r\n0\r\n\r\n")) << framed;
    // A plain substring search passes only if the whole replay sits unbroken inside one chunk's
    // data.
    EXPECT_NE(framed.find(cancelled_events), std::string::npos) << framed;
}

// Subscribers on several server threads all get the line and the done event live, and their
// streams end; the DELETE that feeds them is answered meanwhile.
TEST(RunsEventsThreaded, LiveDeliveryToSeveralSubscribersAfterDelete) {
    TempHome home;
    // Three server threads, so the nine subscribers are served on more than one thread.
    TestServer server(stub_state(), {.threads = 3});
    auto run = create(server.port());
    std::vector<std::unique_ptr<SseReader>> clients;
    for (int i = 0; i < 9; ++i) {
        // Clients 0, 3 and 6 send no token and no Origin. The other six send the token with the
        // untrusted Origin.
        auto target = i % 3 == 0 ? "/runs/" + run.id + "/events" : events_path(run);
        clients.push_back(std::make_unique<SseReader>(server.port(), target,
                                                      i % 3 == 0 ? Headers{} : evil));
    }
    // Waiting until all nine are registered makes the DELETE below a live delivery rather than a
    // replay.
    ASSERT_TRUE(eventually([&] { return server.state().run_subscriber_count(run.id) == 9u; }));
    for (auto& c : clients) {
        // The 200 ms wait only lets the response head arrive; no event may be in the body yet.
        c->read_until("\r\n", 200ms); // the head has arrived, nothing else
        EXPECT_EQ(c->body().find("event:"), std::string::npos);
    }

    auto res = request(server.port(), "DELETE", "/runs/" + run.id);
    // The DELETE is answered while nine streams are still open on the server.
    EXPECT_EQ(res.body, R"({"ok":true,"run_id":")" + run.id + R"(","status":"cancelled"})");
    for (auto& c : clients) {
        ASSERT_TRUE(c->read_to_end());
        EXPECT_EQ(c->status(), 200u);
        std::string body = c->body();
        // Keep-alives may come first on a slow machine; the events come exactly once, last.
        while (body.starts_with(":\n\n")) body.erase(0, 3);
        EXPECT_EQ(body, cancelled_events);
    }
    // Once every stream has ended, the server drops all of its receivers.
    EXPECT_TRUE(eventually([&] { return server.state().run_subscriber_count(run.id) == 0u; }));
}

TEST_F(RunsEvents, RunningRunSendsKeepAlivesUntilItEnds) {
    auto run = create(server.port());
    SseReader client(server.port(), events_path(run));
    // Two keep-alives in a row show they repeat while the run is open; at 150 ms this takes about
    // 300 ms.
    ASSERT_TRUE(client.read_until(":\n\n:\n\n"));
    // Nothing is sent before the interval has passed.
    EXPECT_GE(client.first_seen(":\n\n"), 140ms);
    ASSERT_EQ(request(server.port(), "DELETE", "/runs/" + run.id).status, 200u);
    ASSERT_TRUE(client.read_to_end());
    std::string body = client.body();
    std::size_t keep_alives = 0;
    // Counts the leading keep-alives. The cancellation events must follow them and nothing else.
    while (body.starts_with(":\n\n")) {
        body.erase(0, 3);
        ++keep_alives;
    }
    EXPECT_GE(keep_alives, 2u);
    EXPECT_EQ(body, cancelled_events);
}

// The one test that waits the real interval.
TEST_F(RunsEvents, KeepAliveComesAfterFifteenSecondsOfSilence) {
    // Overrides the fixture's 150 ms for this test only; TearDown sets the default again.
    routes::runs::set_keep_alive_interval_for_test(routes::runs::default_keep_alive);
    auto run = create(server.port());
    SseReader client(server.port(), events_path(run));
    ASSERT_TRUE(client.read_until(":\n\n", 45s));
    EXPECT_GE(client.first_seen(":\n\n"), 14900ms);
    // The run is still open, so exactly one keep-alive and no event has arrived.
    EXPECT_EQ(client.body(), ":\n\n");
}

TEST_F(RunsEvents, UnregisteredRunIsAnErrorEventForTrustedSendersOnly) {
    auto known = create(server.port());
    // A valid token of another run does not open an unknown id: the answer is a 401 JSON body, not
    // an event stream.
    auto refused = request(server.port(), "GET", "/runs/nope/events?token=" + known.token, evil);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");

    // Any id: it is only a key, never a file name.
    for (auto id : {"nope", "..%2F..%2Fsecrets%2Ftoken", "caf%C3%A9", ".."}) {
        SCOPED_TRACE(id);
        // With no token and no Origin, every one of these ids, including encoded slashes,
        // non-ASCII bytes and "..", gets a 200 stream holding only the unknown-run error.
        SseReader client(server.port(), std::string("/runs/") + id + "/events");
        ASSERT_TRUE(client.read_to_end());
        EXPECT_EQ(client.status(), 200u);
        EXPECT_EQ(client.header("content-type"), "text/event-stream");
        EXPECT_EQ(client.body(), "event: error\ndata: {\"error\":\"unknown_run\"}\n\n");
    }
}

TEST_F(RunsEvents, StreamTokenOrTrustedOriginAdmitsButThePairingTokenDoesNot) {
    auto a = create(server.port());
    auto b = create(server.port());
    // With a pairing token set, the Bearer case checks that this route refuses it.
    server.state().set_pairing("pair");
    // Cancelling a makes every admitted stream end at once with its replay. Run b stays open and
    // is used only for its token.
    request(server.port(), "DELETE", "/runs/" + a.id);
    struct Case {
        std::string target;
        Headers headers;
        unsigned status;
    };
    // Refused: another run's token, an empty token, and the pairing token. Admitted: a trusted
    // Origin and a loopback Origin on the server's port. When the token repeats, only the last
    // value is checked, as the final two rows show.
    Case const cases[] = {
        {events_path(a), evil, 200},
        {"/runs/" + a.id + "/events?token=" + b.token, evil, 401},
        {"/runs/" + a.id + "/events?token=", evil, 401},
        {"/runs/" + a.id + "/events",
         {{"Origin", "https://evil.example"}, {"Authorization", "Bearer pair"}},
         401},
        {"/runs/" + a.id + "/events", {{"Origin", "https://app.orvantel.com"}}, 200},
        // A loopback page of the user's own (the server's own port is one).
        {"/runs/" + a.id + "/events",
         {{"Origin", "http://localhost:" + std::to_string(server.port())}},
         200},
        // Repeated tokens: the last one counts.
        {"/runs/" + a.id + "/events?token=x&token=" + a.token, evil, 200},
        {"/runs/" + a.id + "/events?token=" + a.token + "&token=x", evil, 401},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        SseReader client(server.port(), c.target, c.headers);
        // The result is not asserted; the status is checked in every case and the body only for
        // admitted ones.
        client.read_to_end();
        EXPECT_EQ(client.status(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(client.body(), cancelled_events);
        }
    }
}

// Noticed at once, not at the next write: with the real interval no keep-alive is due.
TEST_F(RunsEvents, ClientThatGoesAwayFreesItsReceiver) {
    // With the real interval, no keep-alive write is due during the test, so the server must free
    // the receiver by seeing the socket close.
    routes::runs::set_keep_alive_interval_for_test(routes::runs::default_keep_alive);
    auto run = create(server.port());
    {
        SseReader first(server.port(), events_path(run));
        SseReader second(server.port(), events_path(run));
        ASSERT_TRUE(eventually([&] { return server.state().run_subscriber_count(run.id) == 2u; }));
        first.close();
        // Allows up to 5 s for the server to notice the closed connection.
        ASSERT_TRUE(
            eventually([&] { return server.state().run_subscriber_count(run.id) == 1u; }, 5s));
    }
    // Leaving the scope destroys the second reader, so the count falls to zero.
    ASSERT_TRUE(eventually([&] { return server.state().run_subscriber_count(run.id) == 0u; }));
    // The server is still well.
    EXPECT_EQ(request(server.port(), "DELETE", "/runs/" + run.id).status, 200u);
}

TEST_F(RunsEvents, HeadSendsTheHeadersAndEnds) {
    auto run = create(server.port());
    // The fourth argument makes SseReader send HEAD instead of GET.
    SseReader client(server.port(), events_path(run), {}, "HEAD");
    // The read may stop once the head is in, or the server may end the connection; either is
    // accepted.
    ASSERT_TRUE(client.read_until("\r\n", 2s) || client.ended());
    EXPECT_EQ(client.status(), 200u);
    EXPECT_EQ(client.header("content-type"), "text/event-stream");
    EXPECT_TRUE(client.body().empty());
    // A HEAD request never leaves a subscriber attached.
    EXPECT_TRUE(eventually([&] { return server.state().run_subscriber_count(run.id) == 0u; }));
    // The connection is ready for the next request at once.
    auto raw = raw_exchange(server.port(), "HEAD " + events_path(run) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                               "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Connection: close\r\n\r\n");
    auto first_end = raw.find("\r\n\r\n");
    ASSERT_NE(first_end, std::string::npos);
    // The second status line comes right after the first header block, so the HEAD answer carries
    // no body and no chunk terminator.
    EXPECT_TRUE(raw.substr(first_end + 4).starts_with("HTTP/1.1 200")) << raw;
}

// A run the registry forgets for a newer one (the cap lowered to one run) is an unknown run: its
// open stream ends with the unknown-run event, its token admits nothing, DELETE does not find
// it, /state does not count it, and its id can be registered again; its log stays readable by
// a trusted sender and by the pairing token.
TEST_F(RunsEvents, ARunForgottenByTheRegistryCapIsAnUnknownRunWhoseLogStaysReadable) {
    // Caps the registry at one run and keeps the byte cap as it is.
    server.state().set_run_caps_for_test(1, state::AppState::max_run_bytes);
    server.state().set_pairing("pair-secret");
    Headers const paired{{"Origin", "https://evil.example"}, {"Authorization", "Bearer pair-secret"}};
    // Fixes the id so the log file and the re-registration below can name it.
    auto old = create(server.port(), "old-run");
    std::filesystem::create_directories(home.logs());
    std::ofstream(home.logs() / "old-run.log") << "old output\n";
    SseReader stream(server.port(), events_path(old), evil);
    // The stream is attached before newer is created, so its end comes from old-run being
    // forgotten.
    ASSERT_TRUE(eventually([&] { return server.state().run_subscriber_count(old.id) == 1u; }));

    // Registering a second run under a cap of one makes the registry forget old-run.
    auto newer = create(server.port(), "new-run");
    ASSERT_TRUE(stream.read_to_end());
    EXPECT_EQ(stream.status(), 200u);
    std::string body = stream.body();
    while (body.starts_with(":\n\n")) body.erase(0, 3);
    EXPECT_EQ(body, "event: error\ndata: {\"error\":\"unknown_run\"}\n\n");

    // The forgotten run's token now opens neither its events nor its log.
    EXPECT_EQ(request(server.port(), "GET", events_path(old), evil).status, 401u);
    EXPECT_EQ(request(server.port(), "GET", "/runs/old-run?token=" + old.token, evil).status, 401u);
    SseReader trusted(server.port(), "/runs/old-run/events");
    ASSERT_TRUE(trusted.read_to_end());
    EXPECT_EQ(trusted.body(), "event: error\ndata: {\"error\":\"unknown_run\"}\n\n");
    EXPECT_EQ(request(server.port(), "DELETE", "/runs/old-run").body, R"({"error":"unknown_run"})");
    auto state = request(server.port(), "GET", "/state", paired);
    // Only new-run counts as active.
    EXPECT_EQ(json::parse(state.body)["active_runs"], 1) << state.body;

    // Empty headers (loopback, no Origin) and the pairing token with an untrusted Origin both read
    // the log.
    for (auto const& headers : {Headers{}, paired}) {
        auto log = request(server.port(), "GET", "/runs/old-run", headers);
        EXPECT_EQ(log.status, 200u);
        EXPECT_EQ(log.body, R"({"log":"old output\n","ok":true,"run_id":"old-run"})");
    }

    auto again = create(server.port(), "old-run");
    // Registering the id again issues a fresh stream token.
    EXPECT_NE(again.token, old.token);
    // Under the cap of one, the new old-run pushes new-run out.
    EXPECT_FALSE(server.state().get_run(newer.id)); // forgotten in its turn
}

} // namespace
} // namespace orvantel_helper::testing

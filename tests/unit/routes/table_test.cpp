// The route table's admission column, checked through the daemon's own connection code: every
// route against every kind of sender, the checks that come before admission, and that a refused
// request changes nothing. A route added to the table without a row here fails the first test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

#include "native/stub_runtime.hpp"
#include "routes/table.hpp"
#include "state/run_stream.hpp"
#include "support/memory_connection.hpp"

namespace orvantel_helper::routes {
namespace {

using http::Admission;
using http::Refusal;
namespace fs = std::filesystem;

// One expected row: the name the table row must carry, the admission it must declare, and which
// refusal body it must send (WithOk adds "ok":false).
struct ExpectedRoute {
    std::string_view name;
    Admission admission;
    Refusal refusal;
};

// Who may call what, written down independently of the table.
constexpr ExpectedRoute expected_routes[] = {
    {"health", Admission::Open, Refusal::Plain},
    {"pairing::pair_status", Admission::Open, Refusal::Plain},
    {"auth_callback", Admission::Open, Refusal::Plain},
    {"state_routes::state", Admission::PairingToken, Refusal::Plain},
    {"state_routes::bootstrap", Admission::PairingToken, Refusal::Plain},
    {"pairing::pair", Admission::Guard, Refusal::WithOk},
    {"auth_callback::start", Admission::Guard, Refusal::Plain},
    {"permissions::state", Admission::Guard, Refusal::WithOk},
    {"permissions::request", Admission::Guard, Refusal::WithOk},
    {"permissions::reveal_helper", Admission::Guard, Refusal::WithOk},
    {"permissions::show_drag_overlay", Admission::Guard, Refusal::WithOk},
    {"bcu::state", Admission::Guard, Refusal::WithOk},
    {"bcu::install", Admission::Guard, Refusal::WithOk},
    {"bcu::reveal", Admission::Guard, Refusal::WithOk},
    {"bcu::go_to_url", Admission::Guard, Refusal::WithOk},
    {"bcu::routes_augmented", Admission::Guard, Refusal::WithOk},
    {"bcu::proxy", Admission::Guard, Refusal::WithOk},
    {"runs::create_run", Admission::Guard, Refusal::Plain},
    {"runs::delete_run", Admission::Guard, Refusal::Plain},
    {"runs::get_run", Admission::StreamTokenOrGuard, Refusal::Plain},
    {"runs::run_events", Admission::StreamToken, Refusal::Plain},
    {"ai_gateway::get_settings", Admission::Guard, Refusal::Plain},
    {"ai_gateway::put_settings", Admission::Guard, Refusal::Plain},
    {"ai_gateway::delete_settings", Admission::Guard, Refusal::Plain},
    {"ai_gateway::test", Admission::Guard, Refusal::Plain},
};

// Checks in both directions. The size comparison catches an expected name that has no row, and the
// lookup stops the whole test at the first table row that has no expected entry.
TEST(RouteTable, EveryRouteDeclaresTheAdmissionItsCallersExpect) {
    auto const rows = table().rows;
    EXPECT_EQ(rows.size(), std::size(expected_routes));
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto it = std::find_if(std::begin(expected_routes), std::end(expected_routes),
                               [&](ExpectedRoute const& e) { return e.name == row.name; });
        // ASSERT inside the loop returns from the test, so later rows are not checked once one row
        // is unknown.
        ASSERT_NE(it, std::end(expected_routes)) << "a route without an expected admission";
        EXPECT_EQ(row.admission, it->admission);
        EXPECT_EQ(row.refusal, it->refusal);
        // admit belongs to the table as a whole, not to one row; it is checked again on every row.
        EXPECT_NE(table().admit, nullptr);
    }
}

// The body a route reads, valid for it.
std::string valid_body(std::string_view name) {
    // Only routes that read a JSON body have an entry here; any other name gets an empty string.
    static std::map<std::string_view, std::string> const bodies = {
        {"pairing::pair", R"({"otc":"123456"})"},
        {"runs::create_run", R"({"skill_id":"s"})"},
        {"ai_gateway::put_settings", R"({"account_id":"acc-1","gateway_id":"gw-1"})"},
        {"bcu::go_to_url", R"({"url":"example.com"})"},
        {"bcu::proxy", R"({"a":1})"},
    };
    auto it = bodies.find(name);
    return it == bodies.end() ? std::string() : it->second;
}

// A request line and body for a route, its captures filled with the registered run.
std::string request_for(http::Route const& route, std::string const& headers,
                        std::string const& query) {
    // A route with no fixed verb is sent as POST; otherwise Beast's name for the verb is used,
    // such as GET.
    std::string method = route.verb ? std::string(http::beast_http::to_string(*route.verb)) : "POST";
    std::string path(route.pattern);
    // Only the first :id is filled, with the run that SetUp registered. For example /runs/:id
    // becomes /runs/run-a, so run routes address a run that exists.
    if (auto at = path.find(":id"); at != std::string::npos) path.replace(at, 3, "run-a");
    // A wildcard tail becomes windows/focus, the same proxied path that the second test sends.
    if (auto at = path.find("*path"); at != std::string::npos) path.replace(at, 5, "windows/focus");
    auto body = valid_body(route.name);
    std::string out = method + " " + path + query + " HTTP/1.1\r\n" + headers;
    // Content headers are added when there is a body or when the route declares any body policy
    // but None. A body route with no entry above is therefore sent with a JSON type and
    // Content-Length: 0.
    if (!body.empty() || route.body != http::BodyPolicy::None)
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    // The blank line ends the head; the body follows it, framed only by the Content-Length.
    return out + "\r\n" + body;
}

// SetUp pairs the state with this token, so a Bearer header that carries it is the pairing
// credential.
std::string const pairing_token = "pt-0123456789abcdef";

// Each test gets a paired state with one cancelled run, run-a, and a log file for it under a
// temporary home. It can also send raw requests through the in-memory connection and take a
// snapshot of everything that a request could change.
class AdmissionTable : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ORVANTEL_API_URL", "http://127.0.0.1:1", 1); // a pairing exchange fails at once
        // Pairing is what makes the bearer header count for PairingToken and Guard routes.
        state_.set_pairing(pairing_token);
        state::ActiveRun run;
        run.run_id = "run-a";
        run.skill_id = "s";
        run.status = state::RunStatus::Running;
        // The run's stream is built on stream_token_, so ?token= with exactly that value is the
        // stream credential.
        state_.insert_run(run, state::RunStream(stream_token_));
        // A cancelled run's event stream replays its history and ends, so every exchange ends.
        state_.cancel_run("run-a");
        // The log file lives under the temporary home, so observable() takes it into its snapshot.
        fs::create_directories(home_.logs());
        std::ofstream(home_.logs() / "run-a.log") << "a log line\n";
    }

    // raw is the whole answer, headers included; the tests search it for headers such as
    // Connection: close.
    struct Answer {
        unsigned status;
        std::string body;
        std::string raw;
    };

    // Sends one raw request as if from peer, port 50123. When own_user is false, the ownership
    // check returns false for every socket, so the request appears to come from another OS user.
    Answer send(std::string const& request, boost::asio::ip::address peer, bool own_user = true) {
        testing::MemoryExchangeOptions options;
        options.peer = {peer, 50123};
        if (!own_user) options.own_user = [](auto const&, auto const&) { return false; };
        // Port 8000 is served by another account (or by the user beside one); every other
        // loopback port by the user alone.
        options.pages_own = [](std::uint16_t port) { return port != 8000; };
        // Every send in a test passes the same state_, which is why observable() can detect a
        // change that any one of them made.
        auto answer = testing::exchange_in_memory(state_, table(), request, options);
        return {testing::status_of(answer), testing::body_of(answer), answer};
    }

    // What a refused request must not change: the home's files and the live state.
    std::string observable() {
        // Joins pairing, the active run count, the gateway ids and the path and bytes of each
        // regular file into one string. Two calls compare equal only if none of these changed.
        std::string out = state_.is_paired() ? "paired;" : "unpaired;";
        out += std::to_string(state_.active_run_count()) + ";";
        auto gateway = state_.ai_gateway();
        // An absent account id is written as -, so an absent id and an empty one give different
        // snapshots.
        out += gateway.account_id.value_or("-") + ";" + gateway.gateway_id + ";";
        std::vector<std::string> files;
        // Recursive, so the log file in its subdirectory is covered; only regular files are read.
        for (auto const& entry : fs::recursive_directory_iterator(home_.path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            files.push_back(entry.path().string() + "=" +
                            std::string(std::istreambuf_iterator<char>(in), {}));
        }
        // Directory iteration order is unspecified, so the entries are sorted to make two
        // snapshots of the same files equal.
        std::sort(files.begin(), files.end());
        for (auto const& f : files) out += f + ";";
        return out;
    }

    testing::TempHome home_;
    // The prefix plus 48 'a' characters. The "another run's token shape" sender keeps this length
    // and prefix but uses 'b', so only the value differs.
    std::string const stream_token_ = "st-" + std::string(48, 'a');
    state::AppState state_ =
        state::AppState::with_runtime(std::make_shared<native::StubRuntime>());
};

// One kind of caller: the header lines and peer it sends, plus what the test expects of it. The
// positional initialisers in the lists below fill trusted, pairing, stream_token, echoed_origin
// and misdirected in that order, so the fields must not be reordered.
struct Sender {
    std::string name;
    std::string headers; // raw header lines
    std::string peer;
    // trusted means admitted to Guard and StreamToken routes without any token. pairing and
    // stream_token only record what the sender carries: the bearer is in its headers, and check()
    // appends the stream token as a query.
    bool trusted = false;
    bool pairing = false;
    bool stream_token = false;
    bool echoed_origin = false; // its Origin is one the cross-origin headers echo
    bool misdirected = false;   // its Host is not a local name: 421 before anything else
    bool other_user = false;    // its socket belongs to another OS user than the daemon's
};

// The expected decision, worked out apart from the daemon. For example, the stream-token sender
// with a foreign origin is admitted to runs::get_run and runs::run_events but not to
// runs::create_run. The pairing-token senders get in everywhere except runs::run_events.
bool admitted(Admission admission, Sender const& s) {
    switch (admission) {
    case Admission::Open: return true;
    case Admission::PairingToken: return s.pairing;
    case Admission::Guard: return s.pairing || s.trusted;
    case Admission::StreamToken: return s.stream_token || s.trusted;
    case Admission::StreamTokenOrGuard: return s.stream_token || s.pairing || s.trusted;
    }
    // Reached only by a value outside the listed cases, which then counts as refused.
    return false;
}

// Every route is sent from every sender and must give a 421, an admission, or a 401 with the
// route's refusal body.
TEST_F(AdmissionTable, EveryRouteAdmitsExactlyItsSenders) {
    std::string const bearer = "Authorization: Bearer " + pairing_token + "\r\n";
    // A local Host with an Origin that is not trusted. Token senders are built on it, so only
    // their token can admit them.
    std::string const foreign = "Host: 127.0.0.1:7842\r\nOrigin: https://evil.example\r\n";
    // Refused senders first: together they must leave nothing changed.
    std::vector<Sender> const refused = {
        {"foreign origin", foreign, "127.0.0.1"},
        {"null origin", "Host: 127.0.0.1\r\nOrigin: null\r\n", "127.0.0.1"},
        {"loopback look-alike origin", "Origin: http://127.0.0.1.evil.example\r\n", "127.0.0.1"},
        {"https localhost look-alike", "Origin: http://localhost.evil.example:7842\r\n",
         "127.0.0.1"},
        {"rebound Host", "Host: attacker.example:7842\r\n", "127.0.0.1", false, false, false,
         false, true},
        {"rebound Host and Origin",
         "Host: attacker.example:7842\r\nOrigin: http://attacker.example:7842\r\n", "127.0.0.1",
         false, false, false, false, true},
        {"rebound look-alike Host", "Host: localhost.attacker.example\r\n", "127.0.0.1", false,
         false, false, false, true},
        {"rebound Host with the pairing token", "Host: evil.example\r\n" + bearer, "127.0.0.1",
         false, true, false, false, true},
        {"non-loopback peer", "Host: 127.0.0.1\r\n", "10.0.0.2"},
        {"non-loopback peer, trusted origin",
         "Host: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n", "10.0.0.2", false, false, false,
         true},
        {"non-loopback peer, web app origin",
         "Host: localhost\r\nOrigin: https://app.orvantel.com\r\n", "10.0.0.2", false, false,
         false, true},
        {"non-loopback IPv6 peer", "", "2001:db8::1"},
        {"a page on another site, no Origin", "Host: 127.0.0.1:7842\r\nSec-Fetch-Site: cross-site\r\n",
         "127.0.0.1"},
        {"wrong pairing token", foreign + "Authorization: Bearer pt-wrong\r\n", "127.0.0.1"},
        {"another run's token shape", foreign, "127.0.0.1"},
        // Everything a local program of the daemon's own user sends, from another OS user.
        {.name = "local program of another user", .headers = "", .peer = "127.0.0.1",
         .other_user = true},
        {.name = "another user, loopback Host", .headers = "Host: localhost:7842\r\n",
         .peer = "127.4.5.6", .other_user = true},
        {.name = "another user, IPv6 loopback", .headers = "Host: [::1]:7842\r\n", .peer = "::1",
         .other_user = true},
        {.name = "another user, web app", .headers = "Origin: https://app.orvantel.com\r\n",
         .peer = "127.0.0.1", .echoed_origin = true, .other_user = true},
        {.name = "another user, loopback page", .headers = "Origin: http://localhost:5173\r\n",
         .peer = "127.0.0.1", .echoed_origin = true, .other_user = true},
        // The user's browser on a page that another account serves on a loopback port.
        {.name = "another account's page server", .headers = "Origin: http://127.0.0.1:8000\r\n",
         .peer = "127.0.0.1", .echoed_origin = true},
        {.name = "a same-site link from another account's page",
         .headers = "Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:8000/page\r\n",
         .peer = "127.0.0.1"},
        {.name = "a same-site link without a Referer", .headers = "Sec-Fetch-Site: same-site\r\n",
         .peer = "127.0.0.1"},
    };
    // Each of these senders is either trusted, which admits it to every route but a PairingToken
    // one, or holds a token that counts only where admitted() says it does.
    std::vector<Sender> const admitting = {
        {"local program", "", "127.0.0.1", true},
        {"local program, loopback Host", "Host: localhost:7842\r\n", "127.0.0.1", true},
        {"anywhere in 127/8", "Host: 127.0.0.1\r\n", "127.4.5.6", true},
        {"typed into the address bar", "Host: 127.0.0.1:7842\r\nSec-Fetch-Site: none\r\n",
         "127.0.0.1", true},
        {"IPv6 loopback", "Host: [::1]:7842\r\n", "::1", true},
        {"loopback page", "Origin: http://localhost:5173\r\n", "127.0.0.1", true, false, false,
         true},
        {"web app", "Origin: https://app.orvantel.com\r\n", "127.0.0.1", true, false, false, true},
        {"a same-site link from the user's page",
         "Sec-Fetch-Site: same-site\r\nReferer: http://localhost:5173/app\r\n", "127.0.0.1", true},
        {"pairing token, foreign origin", foreign + bearer, "127.0.0.1", false, true},
        {"pairing token, non-loopback peer", "Host: 127.0.0.1\r\n" + bearer, "10.0.0.2", false,
         true},
        {"stream token, foreign origin", foreign, "127.0.0.1", false, false, true},
        // The tokens are credentials whoever holds them.
        {.name = "pairing token, another user", .headers = bearer, .peer = "127.0.0.1",
         .pairing = true, .other_user = true},
        {.name = "stream token, another user", .headers = "", .peer = "127.0.0.1",
         .stream_token = true, .other_user = true},
    };

    // Fresh requests for every route, built from the sender's headers, with the stream token
    // appended as a query when the sender holds it.
    auto check = [&](Sender const& s) {
        for (auto const& route : table().rows) {
            SCOPED_TRACE(s.name + ": " + std::string(route.name));
            std::string query = s.stream_token ? "?token=" + stream_token_ : "";
            // The right length and prefix but not run-a's token; since stream_token is false, the
            // sender is expected to be refused by every route that is not Open.
            if (s.name == "another run's token shape") query = "?token=st-" + std::string(48, 'b');
            // own_user is the opposite of other_user, so other-user senders go through the
            // rejecting ownership check.
            auto answer = send(request_for(route, s.headers, query),
                               boost::asio::ip::make_address(s.peer), !s.other_user);
            // A misdirected Host gets 421 whatever the route and the credentials, as the rebound
            // Host with the pairing token shows, and the connection is closed.
            if (s.misdirected) {
                EXPECT_EQ(answer.status, 421u) << answer.body;
                EXPECT_EQ(answer.body, R"({"error":"misdirected_request","ok":false})");
                EXPECT_NE(answer.raw.find("Connection: close\r\n"), std::string::npos);
            } else if (admitted(route.admission, s)) {
                EXPECT_NE(answer.status, 401u) << answer.body;
                EXPECT_NE(answer.status, 0u);
            } else {
                EXPECT_EQ(answer.status, 401u) << answer.body;
                // A refused sender whose Origin is echoed may still see cross-origin headers; any
                // other refused sender must see no Access-Control-Allow-Origin at all.
                if (!s.echoed_origin) {
                    EXPECT_EQ(answer.raw.find("Access-Control-Allow-Origin"), std::string::npos);
                }
                // For example, pairing::pair refuses with {"error":"unauthorized","ok":false},
                // while runs::create_run refuses with {"error":"unauthorized"}.
                EXPECT_EQ(answer.body, route.refusal == Refusal::WithOk
                                           ? R"({"error":"unauthorized","ok":false})"
                                           : R"({"error":"unauthorized"})");
            }
        }
    };
    // The snapshot covers only the refused senders. Admitted requests may change state, so they
    // run after the comparison.
    auto const before = observable();
    for (auto const& s : refused) check(s);
    EXPECT_EQ(observable(), before);
    for (auto const& s : admitting) check(s);
}

// The checks the routes make before admission answer whoever sends the request.
TEST_F(AdmissionTable, InputChecksComeBeforeAdmission) {
    // A raw request, its expected status, and a prefix of the expected body.
    struct Case {
        std::string request;
        unsigned status;
        std::string body; // a prefix of the expected body
    };
    // Every case carries an Origin that is not trusted and no token, so an input error instead of
    // 401 shows that the check ran before admission.
    std::string const h = "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n";
    // Builds a request with a JSON content type unless another type is given, and a Content-Length
    // that matches the body exactly.
    auto json = [&](std::string const& line, std::string const& body,
                    std::string const& type = "application/json") {
        return line + " HTTP/1.1\r\n" + h + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Just the head: no content headers and no body.
    auto bare = [&](std::string const& line) { return line + " HTTP/1.1\r\n" + h + "\r\n"; };
    // Order shows here. POST /runs with a text/plain type is 415 before its body is looked at;
    // with "{" it is 400, and with "{}" it is 422. POST /v1/windows/focus answers
    // invalid_json_body with text/plain, so that route checks no content type. With an oversized
    // Content-Length, the type and URL checks still win over 413.
    std::vector<Case> const cases = {
        {json("POST /runs", R"({"skill_id":"s"})", "text/plain"), 415,
         "Expected request with `Content-Type: application/json`"},
        {json("POST /runs", "{"), 400, "Failed to parse the request body as JSON: "},
        {json("POST /runs", "{}"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `skill_id`"},
        {json("POST /pair", R"({"otc":1})"), 422,
         "Failed to deserialize the JSON body into the target type: otc: invalid type"},
        {json("PUT /ai-gateway/settings", R"({"account_id":1})"), 422,
         "Failed to deserialize the JSON body into the target type: "},
        {json("POST /v1/go_to_url", R"({"url":1})"), 422,
         "Failed to deserialize the JSON body into the target type: "},
        {json("POST /v1/windows/focus", "{", "text/plain"), 400,
         R"({"error":"invalid_json_body","ok":false})"},
        {bare("GET /runs/bad.id"), 400, R"({"error":"invalid_run_id"})"},
        {bare("DELETE /runs/bad.id"), 400, R"({"error":"invalid_run_id"})"},
        {bare("GET /runs/run-a?max_bytes=x"), 400,
         "Failed to deserialize query string: max_bytes: invalid digit found in string"},
        {bare("GET /runs/run-a?token=a&token=b"), 400,
         "Failed to deserialize query string: duplicate field `token`"},
        {bare("GET /v1/%FF"), 400, "Invalid URL: "},
        // Decided from the head: the body (announced, never sent) is not waited for.
        {"POST /pair HTTP/1.1\r\n" + h +
             "Content-Type: application/json\r\nContent-Length: 3145728\r\n\r\n",
         413, "Failed to buffer the request body: length limit exceeded"},
        {"POST /runs HTTP/1.1\r\n" + h + "Content-Type: text/plain\r\nContent-Length: 3145728\r\n\r\n",
         415, "Expected request with `Content-Type: application/json`"},
        {"POST /v1/%FF HTTP/1.1\r\n" + h + "Content-Length: 3145728\r\n\r\n", 400,
         "Invalid URL: "},
    };
    // Input errors must leave no trace either: the same snapshot before and after all the cases.
    auto const before = observable();
    for (auto const& c : cases) {
        // The trace shows only the request line, up to the first CR.
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        // Sent from loopback as the daemon's own user, so the Origin alone keeps these requests
        // from being admitted.
        auto answer = send(c.request, boost::asio::ip::make_address("127.0.0.1"));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
    }
    EXPECT_EQ(observable(), before);
}

} // namespace
} // namespace orvantel_helper::routes

// The connection over an in-memory stream: what it writes when the n-th read or write fails, the
// answers it gives from the head alone, and the order of the steps before a handler.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/response.hpp"

#include "support/temp_home.hpp"

#include "native/stub_runtime.hpp"
#include "routes/table.hpp"
#include "support/memory_connection.hpp"

namespace orvantel_helper::http {
namespace {

// An answer with its Date field's value taken out ("Date: <29 bytes>", either case), checked to be
// an HTTP date, so whole answers compare as bytes.
std::string without_date(std::string answer) {
    for (std::string_view name : {"\r\nDate: ", "\r\ndate: "}) {
        auto at = answer.find(name);
        if (at == std::string::npos) continue;
        auto const value = answer.substr(at + name.size(), 29);
        EXPECT_TRUE(value.ends_with(" GMT") && value[3] == ',') << value;
        answer.erase(at + name.size() - 1, 30);
    }
    return answer;
}

// Answers with every Date value (or the part of it that was written) blanked, so answers written
// in different seconds compare as bytes.
std::string blank_dates(std::string answer) {
    for (std::string_view name : {"Date: ", "date: "})
        for (auto at = answer.find(name); at != std::string::npos; at = answer.find(name, at + 1))
            for (auto i = at + name.size(); i < answer.size() && i < at + name.size() + 29; ++i)
                answer[i] = '#';
    return answer;
}

state::AppState stub_state() {
    return state::AppState::with_runtime(std::make_shared<native::StubRuntime>());
}

// Pipelined requests on one connection, each answered in order.
std::string const pipelined = "GET /health HTTP/1.1\r\n\r\n"
                              "POST /health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                              "GET /nowhere HTTP/1.1\r\n\r\n"
                              "HEAD /pair-status HTTP/1.1\r\n\r\n"
                              "OPTIONS /runs HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n";

TEST(Connection, AFailingReadOrWriteEndsTheConnectionWithWhatWasWholeSoFar) {
    testing::TempHome home;
    auto state = stub_state();
    bool ended = false;
    auto const full = blank_dates(testing::exchange_in_memory(
        state, routes::table(), pipelined, {.fail_after = std::nullopt, .ended = &ended}));
    ASSERT_TRUE(ended);
    for (auto status : {" 200 ", " 405 ", " 404 "})
        EXPECT_NE(full.find(status), std::string::npos) << full;
    std::size_t answers = 0;
    for (auto at = full.find("HTTP/1.1 "); at != std::string::npos; at = full.find("HTTP/1.1 ", at + 1))
        ++answers;
    EXPECT_EQ(answers, 5u);

    // Whichever operation fails, the connection ends at once: no crash, no hang, and nothing
    // written after the failure; a later failure lets more through, and past the last operation
    // everything is there.
    std::size_t previous = 0;
    for (std::size_t n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        ended = false;
        auto partial = blank_dates(testing::exchange_in_memory(
            state, routes::table(), pipelined, {.fail_after = n, .ended = &ended}));
        EXPECT_TRUE(ended);
        EXPECT_TRUE(full.starts_with(partial)) << partial;
        EXPECT_GE(partial.size(), previous);
        if (n == 0) {
            EXPECT_EQ(partial, "") << "the first read failed";
        }
        if (n == 15) {
            EXPECT_EQ(partial, full);
        }
        previous = partial.size();
    }
}

TEST(Connection, AnOversizedBodyIsRefusedFromTheHeadAndTheConnectionCloses) {
    testing::TempHome home;
    // The body is never sent: the answer must not wait for it, nor send 100 Continue.
    auto answer = testing::exchange_in_memory(
        stub_state(), routes::table(),
        "POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Type: application/json\r\nContent-Length: 2097153\r\n\r\n"
        "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::status_of(answer), 413u) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << "nothing after the refusal";
    EXPECT_EQ(testing::body_of(answer), "Failed to buffer the request body: length limit exceeded");
}

TEST(Connection, AForeignHostIsMisdirectedFromTheHeadOnEveryPath) {
    testing::TempHome home;
    // Announced body never sent: the 421 goes out at once and nothing waits for the body.
    std::string const heads[] = {
        "POST /pair HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
        "Content-Length: 1500000\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: evil.example:7842\r\n\r\n",
        "OPTIONS /runs HTTP/1.1\r\nHost: 0.0.0.0:7842\r\nOrigin: http://localhost:5173\r\n\r\n",
        "GET /nowhere HTTP/1.1\r\nHost: \r\n\r\n",
    };
    for (auto const& head : heads) {
        SCOPED_TRACE(head.substr(0, head.find('\r')));
        auto answer = testing::exchange_in_memory(stub_state(), routes::table(), head);
        EXPECT_EQ(testing::status_of(answer), 421u) << answer;
        EXPECT_EQ(testing::body_of(answer), R"({"error":"misdirected_request","ok":false})");
        EXPECT_NE(answer.find("access-control-allow-private-network: true\r\n"), std::string::npos);
        EXPECT_NE(answer.find("Vary: origin"), std::string::npos);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }
    // The accepted origin is still echoed on the refusal.
    auto preflight = testing::exchange_in_memory(stub_state(), routes::table(), heads[2]);
    EXPECT_NE(preflight.find("Access-Control-Allow-Origin: http://localhost:5173\r\n"),
              std::string::npos);

    // Without a Host, or while listening elsewhere than loopback, nothing is misdirected.
    auto no_host = testing::exchange_in_memory(stub_state(), routes::table(),
                                               "GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(testing::status_of(no_host), 200u);
    testing::MemoryExchangeOptions everywhere;
    everywhere.listening = {boost::asio::ip::make_address("0.0.0.0"), 7842};
    auto elsewhere = testing::exchange_in_memory(
        stub_state(), routes::table(), "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        everywhere);
    EXPECT_EQ(testing::status_of(elsewhere), 200u);
}

TEST(Connection, TheSignInCallbackNamesTheListeningAddressNotTheOneReached) {
    testing::TempHome home;
    testing::MemoryExchangeOptions options;
    options.listening = {boost::asio::ip::make_address("0.0.0.0"), 7842};
    options.local = boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.2"), 7842};
    auto answer = testing::exchange_in_memory(
        stub_state(), routes::table(), "POST /auth/start HTTP/1.1\r\nHost: 127.0.0.2:7842\r\n\r\n",
        options);
    EXPECT_EQ(testing::status_of(answer), 200u) << answer;
    EXPECT_TRUE(testing::body_of(answer).starts_with(
        R"({"callback_url":"http://127.0.0.1:7842/auth/callback","ok":true,"state":")"))
        << answer;
}

TEST(Connection, TwoHostFieldsAreAMalformedRequest) {
    testing::TempHome home;
    for (bool loopback : {true, false}) {
        testing::MemoryExchangeOptions options;
        if (!loopback) options.listening = {boost::asio::ip::make_address("0.0.0.0"), 7842};
        auto answer = testing::exchange_in_memory(
            stub_state(), routes::table(),
            "GET /health HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\nHost: localhost\r\n\r\n",
            options);
        EXPECT_EQ(without_date(answer),
                  "HTTP/1.1 400 Bad Request\r\ndate:\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    }
}

// The client's OS user is looked up at most once per connection, and only for a request that the
// trusted-sender path would admit: /health, token holders and foreign pages never cost a lookup.
std::atomic<int> user_lookups{0};
bool counted_own_user(boost::asio::ip::tcp::endpoint const&, boost::asio::ip::tcp::endpoint const&) {
    ++user_lookups;
    return true;
}
bool counted_other_user(boost::asio::ip::tcp::endpoint const&,
                        boost::asio::ip::tcp::endpoint const&) {
    ++user_lookups;
    return false;
}

TEST(Connection, TheClientsUserIsLookedUpOnceAndOnlyWhenNeeded) {
    testing::TempHome home;
    std::string const token = "pt-0123456789abcdef";
    auto const get = [](std::string const& path, std::string const& headers = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    };
    auto const bearer = "Authorization: Bearer " + token + "\r\n";
    auto const foreign = std::string("Origin: https://evil.example\r\n");
    struct Case {
        std::string name;
        std::string requests;
        OwnUserCheck check;
        int lookups;
        std::vector<unsigned> statuses;
    };
    Case const cases[] = {
        {"open routes", get("/health") + get("/pair-status"), counted_own_user, 0, {200, 200}},
        {"pairing token", get("/permissions/state", bearer) + get("/ai-gateway/settings", bearer),
         counted_own_user, 0, {200, 200}},
        {"foreign origin", get("/permissions/state", foreign), counted_own_user, 0, {401}},
        {"trusted sender, twice", get("/permissions/state") + get("/health") + get("/bcu/state"),
         counted_own_user, 1, {200, 200, 200}},
        {"another user, twice", get("/permissions/state") + get("/bcu/state"), counted_other_user, 1,
         {401, 401}},
        {"another user with the token after", get("/bcu/state") + get("/bcu/state", bearer),
         counted_other_user, 1, {401, 200}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = stub_state();
        state.set_pairing(token);
        user_lookups = 0;
        testing::MemoryExchangeOptions options;
        options.own_user = c.check;
        auto answer = testing::exchange_in_memory(state, routes::table(), c.requests, options);
        EXPECT_EQ(user_lookups.load(), c.lookups);
        std::vector<unsigned> statuses;
        for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos;
             at = answer.find("HTTP/1.1 ", at + 1))
            statuses.push_back(testing::status_of(std::string_view(answer).substr(at)));
        EXPECT_EQ(statuses, c.statuses) << answer;
    }
}

// Who serves a loopback origin's port is looked up once per connection and port, and only for a
// request whose headers would admit it; another account's page server is refused.
std::vector<std::uint16_t> ports_looked_up;
bool counted_pages_own(std::uint16_t port) {
    ports_looked_up.push_back(port);
    return port == 5173;
}

TEST(Connection, WhoServesAnOriginsPortIsLookedUpOncePerConnectionAndPort) {
    testing::TempHome home;
    auto const get = [](std::string const& origin) {
        return "GET /permissions/state HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
               "\r\n\r\n";
    };
    ports_looked_up.clear();
    testing::MemoryExchangeOptions options;
    options.pages_own = counted_pages_own;
    auto answer = testing::exchange_in_memory(
        stub_state(), routes::table(),
        get("http://localhost:5173") + get("http://127.0.0.1:5173") + get("http://[::1]:8000") +
            get("https://evil.example") + get("http://localhost:8000") + get("http://localhost:5173"),
        options);
    std::vector<unsigned> statuses;
    for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 ", at + 1))
        statuses.push_back(testing::status_of(std::string_view(answer).substr(at)));
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 401, 401, 401, 200})) << answer;
    EXPECT_EQ(ports_looked_up, (std::vector<std::uint16_t>{5173, 8000}));
}

// One framing: a Transfer-Encoding other than a single "chunked" is answered 400 and the
// connection closes, so the body's bytes are never read as the next request.
TEST(Connection, AnyTransferEncodingButOneChunkedIsRefused) {
    testing::TempHome home;
    auto const post = [](std::string const& codings) {
        return testing::exchange_in_memory(
            stub_state(), routes::table(),
            "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + codings +
                "\r\n3\r\nabc\r\n0\r\n\r\n"
                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    };
    std::string const refused =
        "HTTP/1.1 400 Bad Request\r\ndate:\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    for (std::string codings :
         {"Transfer-Encoding: identity\r\n", "Transfer-Encoding: gzip\r\n",
          "Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, gzip\r\n",
          "Transfer-Encoding: gzip, chunked\r\n",
          "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
          "Transfer-Encoding: \r\n"}) {
        SCOPED_TRACE(codings);
        EXPECT_EQ(without_date(post(codings)), refused);
    }
    for (std::string codings : {"Transfer-Encoding: chunked\r\n", "transfer-encoding: Chunked\r\n"}) {
        SCOPED_TRACE(codings);
        auto answer = post(codings);
        EXPECT_EQ(testing::status_of(answer), 405u) << answer;
        EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    }
}

// An absolute-form target is routed by its path; its authority is the Host that rule 16 checks.
TEST(Connection, AnAbsoluteFormTargetIsRoutedByItsPath) {
    testing::TempHome home;
    struct Case {
        std::string target;
        unsigned status;
    };
    Case const cases[] = {
        {"http://127.0.0.1:7842/health", 200},
        {"HTTP://localhost/health?x=1", 200},
        {"https://[::1]:7842/health", 200},
        {"http://127.0.0.1:7842", 404},
        {"http://127.0.0.1:7842/nowhere", 404},
        {"http://evil.example:7842/health", 421},
        {"http://evil.example/health", 421},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto answer = testing::exchange_in_memory(
            stub_state(), routes::table(),
            "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(testing::status_of(answer), c.status) << answer;
    }
}

// What the steps before a JSON route's handler saw, on a table of one route that records it.
struct Seen {
    bool checked = false, asked = false, handled = false;
    std::optional<nlohmann::json> outline_in_check;
    bool tree_in_check = false, tree_in_admit = false;
    std::optional<nlohmann::json> tree_in_handler;
} seen;

constexpr std::string_view recorded_members[] = {"a"};

std::optional<Response> recording_check(RequestContext& ctx) {
    seen.checked = true;
    if (ctx.json_outline) seen.outline_in_check = ctx.json_outline->value;
    seen.tree_in_check = (ctx.json != nullptr);
    if (ctx.json_outline && ctx.json_outline->value.contains("a") &&
        !ctx.json_outline->value["a"].is_array())
        return text_response(beast_http::status::unprocessable_entity, "a is not a sequence");
    return std::nullopt;
}

boost::asio::awaitable<bool> recording_admit(Admission, RequestContext const& ctx) {
    seen.asked = true;
    seen.tree_in_admit = (ctx.json != nullptr);
    co_return ctx.request["x-admit"] == "yes";
}

boost::asio::awaitable<Reply> recording_handler(RequestContext& ctx) {
    seen.handled = true;
    if (ctx.json) seen.tree_in_handler = ctx.json->value;
    co_return empty_response(beast_http::status::ok);
}

constexpr Route recording_route[] = {{beast_http::verb::post, "/x", recording_handler,
                                      BodyPolicy::Json, {recording_check, recorded_members},
                                      Admission::Guard, Refusal::Plain, "recording"}};

// Extraction, the route's check, admission, then the tree: a refused request is answered from
// the body's outline, and only an admitted one has its body parsed, in full, for the handler.
TEST(Connection, OnlyAnAdmittedRequestHasItsBodyParsed) {
    auto post = [](std::string_view body, bool admit, std::string_view type = "application/json") {
        seen = {};
        return testing::exchange_in_memory(
            stub_state(), RouteTable{recording_route, recording_admit},
            fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\n{}"
                        "Content-Length: {}\r\n\r\n{}",
                        type, admit ? "X-Admit: yes\r\n" : "", body.size(), body));
    };
    std::string const body = R"({"a":[1,{"b":2}],"c":"d","a":[3]})";

    auto refused = post(body, false);
    EXPECT_EQ(testing::status_of(refused), 401u) << refused;
    EXPECT_TRUE(seen.checked && seen.asked && !seen.handled);
    EXPECT_EQ(seen.outline_in_check, nlohmann::json::parse(R"({"a":[]})"));
    EXPECT_FALSE(seen.tree_in_check);
    EXPECT_FALSE(seen.tree_in_admit);

    auto admitted = post(body, true);
    EXPECT_EQ(testing::status_of(admitted), 200u) << admitted;
    EXPECT_FALSE(seen.tree_in_check || seen.tree_in_admit);
    EXPECT_EQ(seen.tree_in_handler, nlohmann::json::parse(R"({"a":[3],"c":"d"})"));

    // Whoever sends it, an unreadable body stops before the check, a body the check refuses stops
    // before admission.
    for (bool admit : {false, true}) {
        SCOPED_TRACE(admit);
        EXPECT_EQ(testing::status_of(post(body, admit, "text/plain")), 415u);
        EXPECT_FALSE(seen.checked || seen.asked);
        auto invalid = post(R"({"a":)", admit);
        EXPECT_EQ(testing::status_of(invalid), 400u);
        EXPECT_EQ(testing::body_of(invalid),
                  "Failed to parse the request body as JSON: parse error at line 1, column 6: "
                  "syntax error while parsing value - unexpected end of input; expected '[', "
                  "'{', or a literal");
        EXPECT_FALSE(seen.checked || seen.asked);
        EXPECT_EQ(testing::status_of(post(R"({"a":{"z":[]}})", admit)), 422u);
        EXPECT_TRUE(seen.checked && !seen.asked && !seen.handled);
    }
}

} // namespace
} // namespace orvantel_helper::http

/*
 * Checks the server's HTTP handling against a default TestServer. The tests cover the /health
 * answer and its common headers, HEAD, 404 and 405 answers with Allow, OPTIONS on any path,
 * refusing oversized bodies, keep-alive and pipelining, HTTP/1.0, Expect: 100-continue, malformed
 * heads, and path captures that are not text. Some tests write raw bytes and search the reply
 * text. Others use request, which returns the status, body and headers.
 */
#include <chrono>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::testing {
namespace {

// Google Test builds a new fixture for each test, so each test gets its own server and its own
// state.
class Frame : public ::testing::Test {
protected:
    TestServer server;
};

TEST_F(Frame, HealthAnswersWithTheCommonHeaders) {
    auto res = request(server.port(), "GET", "/health");
    EXPECT_EQ(res.status, 200u);
    // This body is 50 bytes, the length the HEAD test expects to see announced.
    EXPECT_EQ(res.body, R"({"ok":true,"runner_ready":false,"version":"0.1.2"})");
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.header("access-control-allow-private-network"), "true");
    EXPECT_EQ(res.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    // The request carries no Origin header, so no allow-origin header is sent back.
    EXPECT_FALSE(res.has("access-control-allow-origin"));

    // Readiness follows every change of the pairing token and of the gateway account.
    auto ready = [&] {
        // Each call makes a new request and also checks that the version is still the last field
        // whatever runner_ready shows.
        auto body = request(server.port(), "GET", "/health").body;
        EXPECT_TRUE(body.ends_with(R"(,"version":"0.1.2"})")) << body;
        return body.find(R"("runner_ready":true)") != std::string::npos;
    };
    server.state().set_pairing("tok");
    EXPECT_TRUE(ready());
    server.state().set_pairing("");
    EXPECT_FALSE(ready());
    state::AiGatewaySettings gateway;
    gateway.account_id = "acct";
    server.state().set_ai_gateway(gateway);
    // With the pairing cleared, an account id alone does not make the runner ready.
    EXPECT_FALSE(ready());
    gateway.cloudflare_api_token = "cf";
    server.state().set_ai_gateway(gateway);
    // The account id together with the API token makes it ready even though no pairing is set.
    EXPECT_TRUE(ready());
    server.state().set_ai_gateway({});
    EXPECT_FALSE(ready());
}

TEST_F(Frame, HeadSendsTheGetHeadersWithoutABody) {
    auto raw = raw_exchange(server.port(),
                            "HEAD /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(raw.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    // HEAD announces the same 50-byte length that GET would send.
    EXPECT_NE(raw.find("Content-Length: 50\r\n"), std::string::npos);
    EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos);
    // The reply ends right after the blank line that closes the head, so no body bytes follow.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

TEST_F(Frame, PipelineAnswersForUnknownPathsAndMethods) {
    struct Case {
        std::string method, target;
        unsigned status;
        std::string allow;
    };
    // "/health/" shows that a trailing slash does not match. Each 405 lists the methods its path
    // accepts, so "/runs/abc" reaches the capture route's GET, HEAD and DELETE.
    Case const cases[] = {{"GET", "/nope", 404, ""},
                          {"GET", "/health/", 404, ""},
                          {"POST", "/health", 405, "GET,HEAD"},
                          {"GET", "/bootstrap", 405, "POST"},
                          {"PUT", "/runs/abc", 405, "GET,HEAD,DELETE"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A local Origin is sent so that the error answers can be checked for the allow-origin
        // echo as well as the private-network header.
        auto res = request(server.port(), c.method, c.target, {{"Origin", "http://127.0.0.1:3000"}});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.header("allow"), c.allow);
        EXPECT_EQ(res.header("access-control-allow-private-network"), "true");
        EXPECT_EQ(res.header("access-control-allow-origin"), "http://127.0.0.1:3000");
    }
}

TEST_F(Frame, OptionsIsAnsweredByTheCorsLayerOnEveryPath) {
    // An unknown path and a method that no route has are still answered 200, and the allowed
    // methods listed are the same whatever method is asked for.
    for (std::string target : {"/runs", "/v1/anything/at/all", "/nope", "/health"}) {
        SCOPED_TRACE(target);
        auto res = request(server.port(), "OPTIONS", target,
                           {{"Origin", "http://localhost:5173"},
                            {"Access-Control-Request-Method", "PUT"}});
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.header("access-control-allow-origin"), "http://localhost:5173");
        EXPECT_EQ(res.header("access-control-allow-methods"), "GET,POST,DELETE,OPTIONS");
        EXPECT_EQ(res.header("access-control-allow-headers"), "authorization,content-type");
        EXPECT_EQ(res.header("access-control-allow-private-network"), "true");
        EXPECT_FALSE(res.has("access-control-allow-credentials"));
        EXPECT_FALSE(res.has("access-control-max-age"));
    }
    // An origin outside the local hosts still gets 200 but no allow-origin header.
    auto foreign = request(server.port(), "OPTIONS", "/runs", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.status, 200u);
    EXPECT_FALSE(foreign.has("access-control-allow-origin"));
}

TEST_F(Frame, BodyOverTwoMebibytesIsRefusedBeforeItIsRead) {
    // Announced length: answered at once, without waiting for the body.
    auto announced = raw_exchange(server.port(),
                                  "POST /pair HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 3145728\r\n\r\n{\"otc\":");
    // 3145728 is 3 MiB, over the 2 MiB limit. Only a partial body is sent, so the answer can only
    // have come from the announced length.
    EXPECT_TRUE(announced.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << announced;
    EXPECT_NE(announced.find("Failed to buffer the request body: length limit exceeded"),
              std::string::npos);
    EXPECT_NE(announced.find("access-control-allow-private-network: true"), std::string::npos);

    // Chunked: refused once the limit is crossed.
    std::string chunk(1024 * 1024, 'x');
    std::string body;
    // The chunk size 100000 in hex is 1048576, one 1 MiB chunk each. The three chunks make 3 MiB
    // and cross the limit partway through.
    for (int i = 0; i < 3; ++i) body += "100000\r\n" + chunk + "\r\n";
    body += "0\r\n\r\n";
    auto chunked = raw_exchange(server.port(),
                                "POST /runs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" + body);
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << chunked.substr(0, 200);
}

TEST_F(Frame, KeepAliveServesRequestsInOrderAndDiscardsUnreadBodies) {
    // The GET carries a five-byte body that /health never reads. The server must skip "hello" to
    // find the second request, and Connection: close ends the exchange after the 404.
    std::string two = "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
                       "GET /nope HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    auto raw = raw_exchange(server.port(), two);
    auto first = raw.find("HTTP/1.1 200 OK");
    auto second = raw.find("HTTP/1.1 404 Not Found");
    ASSERT_NE(first, std::string::npos) << raw;
    ASSERT_NE(second, std::string::npos) << raw;
    EXPECT_LT(first, second);
}

// A keep-alive connection that has read everything waits for the next readiness event before it
// reads again: each next request is answered however its bytes arrive, alone or pipelined, whole
// or in pieces with pauses between them, and one larger than a single read.
TEST_F(Frame, KeepAliveReadsEachNextRequestHoweverItsBytesArrive) {
    int fd = open_raw(server.port());
    ASSERT_GE(fd, 0);
    std::string const health = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // How many answers have arrived once `count` have, or nothing more came for 5 s.
    std::string const end = "\"version\":\"0.1.2\"}";
    auto answers = [&](std::size_t count) {
        std::string got;
        std::size_t seen = 0;
        while (seen < count) {
            auto part = read_raw_until(fd, end, std::chrono::seconds(5));
            if (part.empty()) break;
            got += part;
            // The count is redone over all text received so far, so answers that arrive across
            // several reads are each counted once.
            seen = 0;
            for (auto at = got.find(end); at != std::string::npos; at = got.find(end, at + 1)) ++seen;
        }
        return seen;
    };
    ASSERT_TRUE(send_raw(fd, health));
    EXPECT_EQ(answers(1), 1u);
    // The request is 41 bytes. Cut 1 splits the method, 4 falls after "GET ", 20 falls before the
    // request line's CRLF, and 40 leaves only the final "\n".
    for (std::size_t cut : {1u, 4u, 20u, 40u}) {
        SCOPED_TRACE(cut);
        // The pauses make each piece arrive on its own, after the previous answer has been read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(send_raw(fd, health.substr(0, cut)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(send_raw(fd, health.substr(cut)));
        EXPECT_EQ(answers(1), 1u);
    }
    ASSERT_TRUE(send_raw(fd, health + health + health));
    EXPECT_EQ(answers(3), 3u);
    std::string const long_head =
        "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(3000, 'f') + "\r\n\r\n";
    ASSERT_TRUE(send_raw(fd, long_head + health));
    EXPECT_EQ(answers(2), 2u);
    ::close(fd);
}

TEST_F(Frame, Http10IsAnsweredAndClosed) {
    // HTTP/1.0 without a Host header is accepted. The answer uses version 1.0 and the server
    // closes afterwards, which ends raw_exchange.
    auto raw = raw_exchange(server.port(), "GET /health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
    EXPECT_TRUE(raw.ends_with(R"({"ok":true,"runner_ready":false,"version":"0.1.2"})"));
}

TEST_F(Frame, ExpectContinueIsHonouredOnBodyRoutes) {
    auto raw = raw_exchange(server.port(),
                            "POST /runs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    // Only the interim 100 reply at the start is checked. The route gets a two-byte body after it.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << raw;
}

TEST_F(Frame, MalformedRequestsAreRefusedAndClosed) {
    // The four cases are a request line that cannot be parsed, an unknown version, a header line
    // without a colon, and a 70000-byte header value. Each must get a 400 or a 431.
    for (std::string bad : {std::string("GARBAGE\r\n\r\n"), std::string("GET /health HTTP/9.9\r\n\r\n"),
                            std::string("GET /health HTTP/1.1\r\nBad Header\r\n\r\n"),
                            "GET /health HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}) {
        SCOPED_TRACE(bad.substr(0, 30));
        auto raw = raw_exchange(server.port(), bad);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400") || raw.starts_with("HTTP/1.1 431")) << raw;
    }
    // The server is still healthy.
    EXPECT_EQ(request(server.port(), "GET", "/health").status, 200u);
}

TEST_F(Frame, PathCaptureThatIsNotTextIsAnInvalidUrl) {
    // FF and FE never occur in well-formed UTF-8, so the decoded capture is not text.
    auto res = request(server.port(), "GET", "/runs/%FF%FE");
    EXPECT_EQ(res.status, 400u);
    EXPECT_TRUE(res.body.starts_with("Invalid URL: ")) << res.body;
    // This error is sent as plain text, unlike the JSON error bodies.
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
}

} // namespace
} // namespace orvantel_helper::testing

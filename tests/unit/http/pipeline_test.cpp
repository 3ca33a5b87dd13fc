// The decisions between a head and a handler, called with requests as values: the head's verdict,
// the steps before a handler in their order, and the answers given without one.
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/pipeline.hpp"
#include "http/response.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::http {
namespace {

// Every route shares this handler, so the tests observe only what the pipeline decides before it
// runs or in its place.
boost::asio::awaitable<Reply> ok_handler(RequestContext&) {
    co_return empty_response(beast_http::status::ok);
}

// Three routes cover the policy mix: an open GET without a body, a guarded JSON POST refused with
// Refusal::WithOk, and an open raw POST whose :id capture is used to test captures that do not
// decode to text.
constexpr Route routes[] = {
    {beast_http::verb::get, "/open", ok_handler, BodyPolicy::None, nullptr, Admission::Open,
     Refusal::Plain, "open"},
    {beast_http::verb::post, "/json", ok_handler, BodyPolicy::Json, nullptr, Admission::Guard,
     Refusal::WithOk, "json"},
    {beast_http::verb::post, "/raw/:id", ok_handler, BodyPolicy::Raw, nullptr, Admission::Open,
     Refusal::Plain, "raw"},
};

// Fields are inserted rather than set, so a name given twice appears twice; the duplicate-Host and
// double-chunked rows depend on this.
Request request(beast_http::verb verb, std::string target,
                std::vector<std::pair<std::string, std::string>> const& fields = {}) {
    Request r{verb, target, 11};
    for (auto const& [name, value] : fields) r.insert(name, value);
    return r;
}

// std::get throws if the reply holds no Response, which fails the test instead of reading a wrong
// status.
unsigned status(Reply const& reply) { return std::get<Response>(reply).result_int(); }

TEST(Pipeline, TheHeadAloneDecides) {
    Router const router(routes);
    using V = HeadVerdict;
    struct Case {
        char const* name;
        Request head;
        bool check_host;
        bool preflight;
        bool body_follows;
        std::optional<std::uint64_t> length;
        V verdict;
        unsigned status; // of the refusal
    };
    auto const post = beast_http::verb::post;
    auto const get = beast_http::verb::get;
    // The status is compared only for Refuse rows; Malformed rows carry 0 because no status is
    // read for them. The same foreign Host is refused with 421 when check_host is true and served
    // when it is false. A length of max_body_bytes + 1 gives 413 while exactly max_body_bytes is
    // served, and the 415 and 413 checks apply only while body_follows is true.
    std::vector<Case> const cases = {
        {"a plain GET", request(get, "/open", {{"Host", "localhost"}}), true, false, false, {},
         V::Serve, 0},
        {"a foreign Host on loopback", request(get, "/open", {{"Host", "evil.example"}}), true,
         false, false, {}, V::Refuse, 421},
        {"a foreign Host elsewhere", request(get, "/open", {{"Host", "evil.example"}}), false,
         false, false, {}, V::Serve, 0},
        {"a foreign authority in the target", request(get, "http://evil.example/open"), true,
         false, false, {}, V::Refuse, 421},
        {"a preflight with a foreign Host",
         request(beast_http::verb::options, "/json", {{"Host", "evil.example"}}), true, true,
         false, {}, V::Refuse, 421},
        {"two Host fields", request(get, "/open", {{"Host", "localhost"}, {"Host", "localhost"}}),
         false, false, false, {}, V::Malformed, 0},
        {"a coding other than chunked",
         request(post, "/raw/a", {{"Transfer-Encoding", "gzip"}}), true, false, true, {},
         V::Malformed, 0},
        {"chunked twice",
         request(post, "/raw/a",
                 {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}),
         true, false, true, {}, V::Malformed, 0},
        {"a JSON route without its content type", request(post, "/json"), true, false, true, 2,
         V::Refuse, 415},
        {"a JSON route with its content type",
         request(post, "/json", {{"Content-Type", "application/json"}}), true, false, true, 2,
         V::Serve, 0},
        {"a body announced past the cap", request(post, "/raw/a"), true, false, true,
         max_body_bytes + 1, V::Refuse, 413},
        {"a body at the cap", request(post, "/raw/a"), true, false, true, max_body_bytes,
         V::Serve, 0},
        {"a capture that is not text", request(post, "/raw/%FF"), true, false, true, 2,
         V::Refuse, 400},
        {"a body already read is no longer refused from the head", request(post, "/json"), true,
         false, false, 2, V::Serve, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A preflight is judged with an empty match. Other requests are matched on the target's
        // path alone, so an absolute-form target still resolves to /open.
        auto match = c.preflight ? RouteMatch{}
                                 : router.match(c.head.method(), target_path(c.head.target()));
        Reply reply;
        // The facts, in order, are whether Host is checked, whether this is a preflight, whether a
        // body is still to be read, and its announced length.
        HeadFacts facts{c.check_host, c.preflight, c.body_follows, c.length};
        EXPECT_EQ(judge_head(c.head, match, facts, reply), c.verdict);
        if (c.verdict == V::Refuse) {
            EXPECT_EQ(status(reply), c.status);
        }
    }
}

TEST(Pipeline, AnswersWithoutAHandler) {
    Router const router(routes);
    Reply reply;
    // One reply object is reused across the calls; each call overwrites it, since the expected
    // status differs each time.
    answer_without_handler(router.match(beast_http::verb::get, "/nowhere"), false, reply);
    EXPECT_EQ(status(reply), 404u);
    answer_without_handler(router.match(beast_http::verb::delete_, "/open"), false, reply);
    EXPECT_EQ(status(reply), 405u);
    // A known path with a disallowed verb lists the route's methods, and a GET route also reports
    // HEAD.
    EXPECT_EQ(std::get<Response>(reply)[beast_http::field::allow], "GET,HEAD");
    // A preflight gets 200 and an allowed-methods header even though there is no route match.
    answer_without_handler({}, true, reply);
    EXPECT_EQ(status(reply), 200u);
    EXPECT_FALSE(std::get<Response>(reply)[beast_http::field::access_control_allow_methods].empty());
    // A capture that does not decode to text is answered 400 without reaching a handler.
    answer_without_handler(router.match(beast_http::verb::post, "/raw/%FF"), false, reply);
    EXPECT_EQ(status(reply), 400u);
}

// What admission saw, and what it said.
struct Seen {
    // Set when the admission function runs; stays false when extraction has already refused the
    // request.
    bool asked = false;
    // Records whether the JSON tree already existed at admission time; every row expects that it
    // did not.
    bool tree_when_asked = false;
} seen;

boost::asio::awaitable<bool> admit_when_marked(Admission, RequestContext const& ctx) {
    seen.asked = true;
    seen.tree_when_asked = ctx.json != nullptr;
    co_return ctx.request["x-admit"] == "yes";
}

// Extraction, then admission, then the tree: a refused request is answered without a tree built
// from its body, and extraction's answer comes before admission's.
TEST(Pipeline, TheStepsBeforeAHandlerInTheirOrder) {
    auto state = testing::stub_state();
    struct Case {
        char const* name;
        std::string body;
        bool admit;
        bool go_on;
        unsigned status;
        bool asked;
    } const cases[] = {
        {"admitted", R"({"a":1})", true, true, 0, true},
        {"refused", R"({"a":1})", false, false, 401, true},
        {"not JSON, refused or not", "{", false, false, 400, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // seen is global, so it is reset for each row to keep one row's call from leaking into the
        // next.
        seen = {};
        auto r = request(beast_http::verb::post, "/json",
                         {{"Content-Type", "application/json"}, {"X-Admit", c.admit ? "yes" : "no"}});
        r.body() = c.body;
        Target const target(r.target());
        RouteParams params;
        RequestContext ctx{r, target, params, {}, state};
        Reply reply;
        boost::asio::io_context io;
        // io.run() drives before_handler to completion within this iteration, so done.get() does
        // not wait.
        auto done = boost::asio::co_spawn(
            io, before_handler(routes[1], ctx, admit_when_marked, reply), boost::asio::use_future);
        io.run();
        // true means the handler may run; false means reply already holds the answer.
        EXPECT_EQ(done.get(), c.go_on);
        EXPECT_EQ(seen.asked, c.asked);
        EXPECT_FALSE(seen.tree_when_asked);
        // The tree is kept only when every step passes, so a refused or unparsable request leaves
        // ctx.json null.
        EXPECT_EQ(ctx.json != nullptr, c.go_on);
        if (!c.go_on) {
            EXPECT_EQ(status(reply), c.status);
        }
    }
    // routes[0] is open with no body policy, while routes[1] has both a JSON body policy and a
    // guard.
    EXPECT_FALSE(has_steps_before_handler(routes[0]));
    EXPECT_TRUE(has_steps_before_handler(routes[1]));
}

} // namespace
} // namespace orvantel_helper::http

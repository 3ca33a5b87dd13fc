// Registering and cancelling runs through the HTTP API.

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::testing {
namespace {

using nlohmann::json;

// The JSON content type alone, used as the default for trusted local requests.
Headers const json_type{{"Content-Type", "application/json"}};
// A JSON content type with a foreign Origin; such a request is admitted only with a matching
// bearer token.
Headers const untrusted{{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}};

// home is declared before server, so the server is built inside the temporary home that the slug
// test reads paths from.
class RunsApi : public ::testing::Test {
protected:
    HttpResult post(std::string const& body, Headers const& headers = json_type) {
        return request(server.port(), "POST", "/runs", headers, body);
    }
    HttpResult del(std::string const& id, Headers const& headers = {}) {
        return request(server.port(), "DELETE", "/runs/" + id, headers);
    }

    TempHome home;
    TestServer server;
};

// skill_id is stored unchanged with its spaces, and version_number 7 becomes the string "7".
// parameters becomes compact JSON with sorted keys, and unknown members are ignored. The record
// starts Running with a millisecond UTC timestamp, and the generated stream token is registered
// for the run.
TEST_F(RunsApi, CreateGeneratesIdAndTokenAndRegistersTheRecord) {
    auto res = post(R"({"skill_id":" pdf-summary ","slug":"pdf","version_number":7,)"
                    R"("parameters":{"pages": [1, 2], "a": "x"},"extra":"ignored"})");
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.header("content-type"), "application/json");
    auto body = json::parse(res.body);
    auto id = body["run_id"].get<std::string>();
    auto token = body["stream_token"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("run-[0-9a-f]{32}"))) << id;
    EXPECT_TRUE(std::regex_match(token, std::regex("st-[0-9a-f]{48}"))) << token;
    // The answer is compact JSON with keys in ascending order: ok, run_id, stream_token.
    EXPECT_EQ(res.body, R"({"ok":true,"run_id":")" + id + R"(","stream_token":")" + token + "\"}");

    auto run = server.state().get_run(id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->skill_id, " pdf-summary ");
    EXPECT_EQ(run->slug, "pdf");
    EXPECT_EQ(run->version, "7");
    EXPECT_EQ(run->parameters, R"({"a":"x","pages":[1,2]})"); // compact text, keys in order
    EXPECT_TRUE(std::regex_match(run->started_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << run->started_at;
    EXPECT_EQ(run->status, state::RunStatus::Running);
    EXPECT_EQ(server.state().run_stream_token(id), token);

    // A second run gets a different generated id and stream token.
    auto other = json::parse(post(R"({"skill_id":"s"})").body);
    EXPECT_NE(other["run_id"], body["run_id"]);
    EXPECT_NE(other["stream_token"], body["stream_token"]);
}

// Null members are treated as absent, so the id is generated, slug stays empty, version becomes ""
// and parameters becomes "{}".
TEST_F(RunsApi, NullAndEmptyMembersCountAsAbsent) {
    auto res = post(R"({"skill_id":"s","slug":null,"version_number":null,"parameters":null,)"
                    R"("run_id":null})");
    ASSERT_EQ(res.status, 200u) << res.body;
    auto id = json::parse(res.body)["run_id"].get<std::string>();
    // 36 characters is the "run-" prefix (4) plus 32 hex digits.
    EXPECT_EQ(id.size(), 36u);
    auto run = server.state().get_run(id);
    EXPECT_EQ(run->slug, std::nullopt);
    EXPECT_EQ(run->version, "");
    EXPECT_EQ(run->parameters, "{}");

    // An empty run_id also counts as absent and gets a generated id, and a slug of only whitespace
    // is stored as no slug.
    auto blank_slug = post(R"({"skill_id":"s","run_id":"","slug":" \t "})");
    ASSERT_EQ(blank_slug.status, 200u);
    auto blank_id = json::parse(blank_slug.body)["run_id"].get<std::string>();
    EXPECT_TRUE(blank_id.starts_with("run-"));
    EXPECT_EQ(server.state().get_run(blank_id)->slug, std::nullopt);
}

// A given id of letters, digits, '-' and '_' is kept exactly. Ids with a slash, space, non-ASCII
// letter, dot, percent sign, backslash or newline get 400, so only the first run is registered.
TEST_F(RunsApi, GivenRunIdsAreUsedUnchangedOrRefused) {
    auto ok = post(R"({"skill_id":"s","run_id":"My-Run_42"})");
    ASSERT_EQ(ok.status, 200u);
    EXPECT_EQ(json::parse(ok.body)["run_id"], "My-Run_42");

    for (auto id : {"a/b", "a b", "caf\u00e9", ".", "..", "a.log", "%2e", "a\\b", "a\nb"}) {
        SCOPED_TRACE(id);
        auto res = post(json{{"skill_id", "s"}, {"run_id", id}}.dump());
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.body, R"({"error":"invalid_run_id"})");
    }
    EXPECT_EQ(server.state().active_run_count(), 1u);
}

// Empty strings and strings of only whitespace, including U+3000 and U+00A0, are refused; the same
// whitespace around a real word is accepted.
TEST_F(RunsApi, BlankSkillIdIsRefused) {
    for (auto skill : {"", "   ", "\t\n", "\u3000\u00a0"}) {
        SCOPED_TRACE(skill);
        auto res = post(json{{"skill_id", skill}}.dump());
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.body, R"({"error":"missing_skill_id"})");
    }
    EXPECT_EQ(post(json{{"skill_id", " \u3000caf\u00e9 "}}.dump()).status, 200u);
}

// The conflicting create leaves the first record and its stream token as they were.
TEST_F(RunsApi, SecondRunWithTheSameIdIsAConflict) {
    ASSERT_EQ(post(R"({"skill_id":"s","run_id":"dup"})").status, 200u);
    auto token = server.state().run_stream_token("dup");
    auto again = post(R"({"skill_id":"other","run_id":"dup"})");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, R"({"error":"run_already_exists"})");
    EXPECT_EQ(server.state().get_run("dup")->skill_id, "s");
    EXPECT_EQ(server.state().run_stream_token("dup"), token);
}

// Concurrent requests for one id: the check and the registration are one step, so exactly one
// wins and the stream token never changes under the winner.
TEST_F(RunsApi, ConcurrentCreatesWithOneRunIdHaveExactlyOneWinner) {
    // Each round races eight creates for one id. Each thread writes only its own slot, and all are
    // joined before the slots are read, so the vectors need no lock.
    for (int round = 0; round < 5; ++round) {
        auto id = "race-" + std::to_string(round);
        std::vector<unsigned> statuses(8);
        std::vector<std::string> bodies(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < statuses.size(); ++i)
            threads.emplace_back([&, i] {
                auto res = post(json{{"skill_id", "s"}, {"run_id", id}}.dump());
                statuses[i] = res.status;
                bodies[i] = res.body;
            });
        for (auto& t : threads) t.join();
        std::string winner_token;
        int wins = 0;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            if (statuses[i] == 200) {
                ++wins;
                winner_token = json::parse(bodies[i])["stream_token"];
            } else {
                EXPECT_EQ(statuses[i], 409u);
                EXPECT_EQ(bodies[i], R"({"error":"run_already_exists"})");
            }
        }
        EXPECT_EQ(wins, 1);
        // The registered token must be the one the single 200 answer returned; a token replaced by
        // a losing thread would not match.
        EXPECT_EQ(server.state().run_stream_token(id), winner_token);
    }
}

// Bodies the JSON reader refuses get its answer, before admission is decided.
TEST_F(RunsApi, BodiesOfTheWrongShapeAreRefusedBeforeAdmission) {
    struct Case {
        char const* body;
        Headers headers;
        unsigned status;
        char const* reason;
    };
    Headers const untrusted_text{{"Content-Type", "text/plain"},
                                 {"Origin", "https://evil.example"}};
    // Every case carries a foreign Origin, so these answers come before admission. version_number
    // must be a non-negative integer that fits in 64 bits: 18446744073709551616 is one more than
    // the largest unsigned 64-bit value. A duplicate skill_id or run_id is refused.
    Case const cases[] = {
        {R"({"skill_id":"s"})", untrusted_text, 415, "Content-Type"},
        {"{not json", untrusted, 400, "Failed to parse the request body as JSON"},
        {"", untrusted, 400, "Failed to parse"},
        {"{}", untrusted, 422, "missing field `skill_id`"},
        {"[]", untrusted, 422, "expected a map"},
        {R"("s")", untrusted, 422, "expected a map"},
        {R"({"skill_id":5})", untrusted, 422, "skill_id: invalid type"},
        {R"({"skill_id":null})", untrusted, 422, "skill_id"},
        {R"({"skill_id":"s","slug":1})", untrusted, 422, "slug: invalid type"},
        {R"({"skill_id":"s","run_id":true})", untrusted, 422, "run_id: invalid type"},
        {R"({"skill_id":"s","version_number":-1})", untrusted, 422, "version_number"},
        {R"({"skill_id":"s","version_number":1.5})", untrusted, 422, "version_number"},
        {R"({"skill_id":"s","version_number":"7"})", untrusted, 422, "version_number"},
        {R"({"skill_id":"s","version_number":18446744073709551616})", untrusted, 422,
         "version_number"},
        {R"({"skill_id":"s","skill_id":"t"})", untrusted, 422, "duplicate field `skill_id`"},
        {R"({"skill_id":"s","run_id":"a","run_id":"b"})", untrusted, 422,
         "duplicate field `run_id`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = post(c.body, c.headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_NE(res.body.find(c.reason), std::string::npos) << res.body;
    }
    // No refused body registered a run.
    EXPECT_EQ(server.state().active_run_count(), 0u);

    // Well-formed, but not admitted.
    auto refused = post(R"({"skill_id":"s","run_id":"x"})", untrusted);
    // The same body with the same foreign Origin, now well formed, is refused only at admission,
    // with 401, and registers nothing.
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
    EXPECT_FALSE(server.state().get_run("x"));
    // Admission comes before the skill and id checks.
    EXPECT_EQ(post(R"({"skill_id":" ","run_id":"a/b"})", untrusted).status, 401u);
    // Repeated members the reader does not read are ignored like any other unknown member.
    EXPECT_EQ(post(R"({"skill_id":"s","x":1,"x":2})").status, 200u);
    // Any JSON value is a parameter.
    EXPECT_EQ(post(R"({"skill_id":"s","parameters":[1,"two",null]})").status, 200u);
}

// The pairing token as a bearer token admits both POST and DELETE from a foreign origin, while a
// wrong token gets 401.
TEST_F(RunsApi, PairingTokenAdmitsFromAnyOrigin) {
    server.state().set_pairing("pair-secret");
    Headers paired = untrusted;
    paired.emplace_back("Authorization", "Bearer pair-secret");
    EXPECT_EQ(post(R"({"skill_id":"s","run_id":"p"})", paired).status, 200u);
    Headers const evil_paired{{"Origin", "https://evil.example"},
                              {"Authorization", "Bearer pair-secret"}};
    EXPECT_EQ(del("p", evil_paired).status, 200u);
    Headers const evil_wrong{{"Origin", "https://evil.example"}, {"Authorization", "Bearer wrong"}};
    EXPECT_EQ(del("p", evil_wrong).status, 401u);
    // The web application's origins are trusted without a token.
    EXPECT_EQ(post(R"({"skill_id":"s"})", {{"Content-Type", "application/json"},
                                           {"Origin", "https://app.orvantel.com"}})
                  .status,
              200u);
}

// The first DELETE cancels the running record and reports cancelled. Later DELETEs report the
// stored status with already_terminal and change nothing.
TEST_F(RunsApi, DeleteCancelsOnceThenReportsTheTerminalStatus) {
    ASSERT_EQ(post(R"({"skill_id":"s","run_id":"run-1"})").status, 200u);
    EXPECT_EQ(server.state().active_run_count(), 1u);
    auto first = del("run-1");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"ok":true,"run_id":"run-1","status":"cancelled"})");
    auto second = del("run-1");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body,
              R"({"already_terminal":true,"ok":true,"run_id":"run-1","status":"cancelled"})");
    EXPECT_EQ(server.state().active_run_count(), 0u);

    // A run inserted as Succeeded keeps that status: DELETE reports succeeded rather than
    // cancelling it.
    state::ActiveRun done;
    done.run_id = "finished";
    done.status = state::RunStatus::Succeeded;
    server.state().insert_run(done, state::RunStream("st-f"));
    EXPECT_EQ(del("finished").body,
              R"({"already_terminal":true,"ok":true,"run_id":"finished","status":"succeeded"})");
}

// The id is checked before admission, so bad ids get 400 even from a foreign origin. A well-formed
// unknown id gets 401 from a foreign origin and 404 locally.
TEST_F(RunsApi, DeleteChecksTheIdBeforeAdmission) {
    Headers const evil{{"Origin", "https://evil.example"}};
    struct Case {
        std::string id;
        Headers headers;
        unsigned status;
        std::string body;
    };
    Case const cases[] = {
        {"a.b", evil, 400, R"({"error":"invalid_run_id"})"},
        {"%2E%2E", evil, 400, R"({"error":"invalid_run_id"})"},
        {"a%2Fb", {}, 400, R"({"error":"invalid_run_id"})"},
        {"caf%C3%A9", {}, 400, R"({"error":"invalid_run_id"})"},
        {"unknown", evil, 401, R"({"error":"unauthorized"})"},
        {"unknown", {}, 404, R"({"error":"unknown_run"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto res = del(c.id, c.headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
}

// The markdown file name maps each '.', '/' and space in the slug to '_', so "../My Skill" becomes
// "___My_Skill.md" under the home's skills directory. The record keeps the raw slug, and a blank
// slug logs no line.
TEST_F(RunsApi, SlugNamesTheSkillMarkdownInADebugLine) {
    // Captures Debug lines for the runs route's target only.
    LogCapture logs(log::Level::Debug, "orvantel_helper::routes::runs");
    auto res = post(R"({"skill_id":"s","run_id":"with-slug","slug":"../My Skill"})");
    auto plain = post(R"({"skill_id":"s","run_id":"no-slug","slug":"  "})");
    auto err = logs.finish();
    ASSERT_EQ(res.status, 200u);
    ASSERT_EQ(plain.status, 200u);
    auto const expected = "DEBUG orvantel_helper::routes::runs: run with-slug: skill markdown "
                          "target " +
                          (home.path() / "skills" / "___My_Skill.md").string();
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(err.find("no-slug"), std::string::npos) << err;
    EXPECT_EQ(server.state().get_run("with-slug")->slug, "../My Skill");
}

} // namespace
} // namespace orvantel_helper::testing

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "routes/table.hpp"
#include "support/files.hpp"

// docs/api.md documents each route under a heading "### METHOD /pattern" ("ANY" for the route that
// takes every method), followed by at least one curl example of that route. These tests keep the
// document and the route table in step.
namespace orvantel_helper::http {
namespace {

// The document in the source tree. Not found from __FILE__: the build may name sources by paths
// relative to the build directory, which mean nothing in the directory the tests run in.
std::filesystem::path api_doc_path() {
    return std::filesystem::path(ORVANTEL_SOURCE_DIR) / "docs" / "api.md";
}

struct Section {
    std::string method;  // "GET", …, or "ANY"
    std::string pattern; // "/runs/:id"
    std::string body;    // the text up to the next heading
};

std::vector<Section> endpoint_sections(std::string const& doc) {
    static std::regex const heading(R"(^### ([A-Z]+) (/\S*)$)");
    std::vector<Section> out;
    std::istringstream lines(doc);
    std::string line;
    Section* current = nullptr;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, heading)) {
            out.push_back({m[1], m[2], {}});
            current = &out.back();
        } else if (line.starts_with("#")) {
            current = nullptr;
        } else if (current) {
            current->body += line + "\n";
        }
    }
    return out;
}

std::string route_key(std::string_view method, std::string_view pattern) {
    return std::string(method) + " " + std::string(pattern);
}

std::string route_key(Route const& route) {
    std::string method = route.verb ? std::string(beast_http::to_string(*route.verb)) : "ANY";
    return route_key(method, route.pattern);
}

struct CurlCall {
    beast_http::verb verb;
    std::string path;
};

// The curl commands of a section, continuation lines joined: method (-X, else GET) and the path
// of the first helper URL.
std::vector<CurlCall> curl_calls(std::string const& text) {
    static std::regex const url(R"(http://127\.0\.0\.1:7842(/[^?"'\s)]*))");
    static std::regex const method(R"(-X ([A-Z]+))");
    std::string joined = std::regex_replace(text, std::regex(R"(\\\n)"), " ");
    std::vector<CurlCall> out;
    std::istringstream lines(joined);
    std::string line;
    while (std::getline(lines, line)) {
        auto at = line.find("curl ");
        if (at == std::string::npos) continue;
        // A command substitution "$(curl …)" is its own call.
        for (; at != std::string::npos; at = line.find("curl ", at + 5)) {
            auto end = line.find("curl ", at + 5);
            std::string command = line.substr(at, end == std::string::npos ? end : end - at);
            std::smatch u;
            if (!std::regex_search(command, u, url)) continue;
            std::smatch m;
            auto verb = std::regex_search(command, m, method)
                            ? beast_http::string_to_verb(m[1].str())
                            : beast_http::verb::get;
            out.push_back({verb, u[1]});
        }
    }
    return out;
}

class ApiDoc : public ::testing::Test {
protected:
    void SetUp() override {
        auto path = api_doc_path();
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        sections_ = endpoint_sections(testing::file_content(path).value_or(""));
    }
    std::vector<Section> sections_;
};

TEST_F(ApiDoc, DocumentsExactlyTheRoutesOfTheTable) {
    std::multiset<std::string> documented;
    for (auto const& s : sections_) documented.insert(route_key(s.method, s.pattern));
    std::set<std::string> routed;
    for (auto const& r : routes::table().rows) routed.insert(route_key(r));

    for (auto const& key : routed)
        EXPECT_EQ(documented.count(key), 1u) << "route " << key << " is documented "
                                             << documented.count(key) << " times in docs/api.md";
    for (auto const& key : documented)
        EXPECT_TRUE(routed.contains(key)) << "docs/api.md documents " << key
                                          << ", which the route table does not have";
}

TEST_F(ApiDoc, EverySectionHasACurlExampleOfItsOwnRoute) {
    Router router(routes::table());
    for (auto const& s : sections_) {
        SCOPED_TRACE(route_key(s.method, s.pattern));
        auto calls = curl_calls(s.body);
        bool found = false;
        for (auto const& call : calls) {
            auto m = router.match(call.verb, call.path);
            if (m.kind == RouteMatch::Kind::Found &&
                route_key(*m.route) == route_key(s.method, s.pattern))
                found = true;
        }
        EXPECT_TRUE(found) << "no curl example in this section reaches its route ("
                           << calls.size() << " curl calls)";
    }
}

TEST(ApiDocParsing, FindsHeadingsAndCurlCalls) {
    auto sections = endpoint_sections("## Area\n### GET /runs/:id\ntext\n```sh\n"
                                      "curl -X DELETE \\\n  http://127.0.0.1:7842/runs/a?x=1\n"
                                      "X=$(curl -s -X POST http://127.0.0.1:7842/auth/start) && "
                                      "curl http://127.0.0.1:7842/pair-status\n```\n"
                                      "## Next\nnot part of it: curl http://127.0.0.1:7842/x\n");
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(route_key(sections[0].method, sections[0].pattern), "GET /runs/:id");
    auto calls = curl_calls(sections[0].body);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].verb, beast_http::verb::delete_);
    EXPECT_EQ(calls[0].path, "/runs/a");
    EXPECT_EQ(calls[1].verb, beast_http::verb::post);
    EXPECT_EQ(calls[1].path, "/auth/start");
    EXPECT_EQ(calls[2].verb, beast_http::verb::get);
    EXPECT_EQ(calls[2].path, "/pair-status");
}

} // namespace
} // namespace orvantel_helper::http

/*
 * Turns the walk-through document into a single bash script and checks each block's output against
 * the document. doc_steps pairs every sh block with a directly following text block; the port
 * literal in each block is rewritten to the live daemon's port and a marker line is printed after
 * each block. The captured stdout is cut at the markers into one output per block, and matches
 * compares each with its expected text using a regex in which the ellipsis stands for part of one
 * line. The fake cloud's recorded request then checks the pairing exchange the walk-through
 * performs.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

// docs/using-the-api.md is a walk-through whose ```sh blocks a newcomer types in order. This test
// runs them, in one shell, against the real binary paired with a fake cloud, and compares each
// block's output with the ```text block right after it ("…" stands for any text).
namespace orvantel_helper::testing {
namespace {

// ORVANTEL_SOURCE_DIR comes from the build as a compile definition.
std::filesystem::path doc_path() {
    return std::filesystem::path(ORVANTEL_SOURCE_DIR) / "docs" / "using-the-api.md";
}

struct Step {
    std::string commands;
    // Empty when no text block directly follows the sh block.
    std::optional<std::string> expected;
};

// The ```sh blocks in order, each with the ```text block that follows it after blank lines only.
std::vector<Step> doc_steps(std::string const& doc) {
    struct Block {
        std::string lang, text;
        bool follows_previous = false; // only blank lines since the previous block closed
    };
    std::vector<Block> blocks;
    std::istringstream lines(doc);
    std::string line;
    bool in_block = false, only_blank = false;
    while (std::getline(lines, line)) {
        // Any line starting with three backticks opens a block, and the rest of the line is its
        // language, so a bare fence opens a block with an empty language.
        if (!in_block && line.starts_with("```")) {
            blocks.push_back({line.substr(3), {}, only_blank});
            in_block = true;
        } else if (in_block && line == "```") {
            in_block = false;
            // From a close until the next non-empty line outside a block, a new block counts as
            // following the previous one.
            only_blank = true;
        } else if (in_block) {
            blocks.back().text += line + "\n";
        } else if (!line.empty()) {
            only_blank = false;
        }
    }
    std::vector<Step> steps;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].lang != "sh") continue;
        Step step{blocks[i].text, std::nullopt};
        // A text block is taken only when it is the very next block and follows after blank lines
        // only; otherwise the step carries no expectation.
        if (i + 1 < blocks.size() && blocks[i + 1].lang == "text" && blocks[i + 1].follows_previous)
            step.expected = blocks[i + 1].text;
        steps.push_back(std::move(step));
    }
    return steps;
}

bool matches(std::string const& expected, std::string const& actual) {
    // Each regex metacharacter in the literal text is escaped by the replacement, which puts a
    // backslash before the matched character.
    static std::regex const special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::string const ellipsis = "…";
    std::size_t from = 0;
    for (;;) {
        auto at = expected.find(ellipsis, from);
        // When no ellipsis remains, at is npos and the count exceeds the string, so substr takes
        // the rest of the text.
        pattern += std::regex_replace(expected.substr(from, at - from), special, R"(\$&)");
        if (at == std::string::npos) break;
        // The ellipsis matches any run of characters within a line but never a newline.
        pattern += "[^\\n]*";
        from = at + ellipsis.size();
    }
    // regex_match requires the whole output to match, not just a part.
    return std::regex_match(actual, std::regex(pattern));
}

std::string trim_newlines(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

bool have(char const* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(EcosystemUsingTheApi, MatchesTheDoc) {
    auto steps = doc_steps(file_content(doc_path()).value_or(""));
    // An unreadable document becomes an empty string and yields no steps, which this minimum
    // catches.
    ASSERT_GE(steps.size(), 10u) << doc_path();
    EXPECT_TRUE(matches("{\"run_id\":\"run-…\"}", "{\"run_id\":\"run-0a\"}"));
    EXPECT_FALSE(matches("{\"run_id\":\"run-…\"}", "{\"run_id\":\"other\"}"));
    for (auto tool : {"bash", "curl", "jq", "timeout"})
        if (!have(tool)) GTEST_SKIP() << "SKIPPED: " << tool << " is not installed";

    FakeCloud cloud;
    // The single scripted answer serves the walk-through's one pairing exchange, checked at the
    // end.
    cloud.script({200, R"({"email":"you@example.com","token":"pt-doc"})"});
    TempHome temp{{.set_env = false}};
    auto const home = temp.path().string(); // HOME, so the helper uses its default home in it
    DaemonProcess helper({.env = {{"HOME", home}, {"ORVANTEL_API_URL", cloud.base_url()}}});
    auto port = helper.wait_listening();
    ASSERT_TRUE(port) << helper.log();

    // One shell runs every block in order, so variables carry over; a marker ends each output.
    std::string const marker = "@@@ end of block @@@";
    // The script stops at the first failing command, so fewer markers than blocks mark where it
    // stopped.
    std::string script = "set -euo pipefail\ncd \"$HOME\"\n";
    for (auto const& step : steps) {
        // The document uses the default port; each block is rewritten to the port this daemon
        // actually listens on.
        auto commands = std::regex_replace(step.commands, std::regex(R"(127\.0\.0\.1:7842)"),
                                           "127.0.0.1:" + std::to_string(*port));
        // Every block text from doc_steps ends in a newline, so the marker command starts on its
        // own line.
        script += commands + "printf '%s\\n' '" + marker + "'\n";
    }
    auto script_path = home + "/walkthrough.sh";
    std::ofstream(script_path) << script;
    // Stderr goes to a file so stdout holds only block output and markers; timeout stops a stuck
    // walk-through after 120 s.
    auto command = "cd '" + home + "' && HOME='" + home +
                   "' timeout 120 bash walkthrough.sh 2>stderr.txt";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = pclose(pipe);
    auto stderr_text = file_content(home + "/stderr.txt").value_or("");

    std::vector<std::string> outputs;
    std::size_t from = 0;
    for (auto at = out.find(marker + "\n"); at != std::string::npos;
         at = out.find(marker + "\n", from)) {
        outputs.push_back(trim_newlines(out.substr(from, at - from)));
        from = at + marker.size() + 1;
    }
    // outputs.size() + 1 is the one-based number of the block that never printed its marker.
    ASSERT_EQ(status, 0) << "the walk-through stopped after block " << outputs.size() + 1
                         << ":\n" << stderr_text << "\n" << out << "\n" << helper.log();
    ASSERT_EQ(outputs.size(), steps.size()) << out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].expected) continue;
        SCOPED_TRACE(steps[i].commands);
        // Both sides are trimmed of trailing newlines before matching.
        EXPECT_TRUE(matches(trim_newlines(*steps[i].expected), outputs[i]))
            << "expected:\n" << *steps[i].expected << "got:\n" << outputs[i];
    }

    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/auth/pairings/exchange");
    // The exchange body must carry the device name and one-time code typed in the walk-through.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              (nlohmann::json{{"device_name", "My laptop"}, {"otc", "123456"}}));
}

} // namespace
} // namespace orvantel_helper::testing

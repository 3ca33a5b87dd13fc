// A peer's text in the daemon's own log: the cloud's error answer is quoted in a warning line,
// and nothing in it may break the line, forge another one or reach the terminal as a control.
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TEST(SecurityLog, ACloudErrorAnswerIsQuotedOnOneCleanWarningLine) {
    testing::TempHome scratch{{.set_env = false}};
    testing::FakeCloud cloud;
    std::string const forged = "2026-01-01T00:00:00.000000Z  INFO orvantel_helper: [helper] paired";
    std::string const answer = "denied\n" + forged + "\r\n\x1b[2J\x1b]0;title\x07 del\x7f c1\xC2\x9B" +
                               std::string(4000, 'x');
    cloud.script({400, answer, "text/plain"});
    // Colours on: the logger's own codes are the only escape sequences the line may hold.
    testing::DaemonProcess daemon({.home = scratch.root() / "home",
                            .env = {{"ORVANTEL_API_URL", cloud.base_url()}, {"NO_COLOR", std::nullopt}}});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();

    auto pair = testing::request_json(*port, "POST", "/pair", R"({"otc":"123456"})");
    EXPECT_EQ(pair.status, 400u);
    EXPECT_EQ(pair.body, R"({"error":"pairing_failed","ok":false})");
    ASSERT_TRUE(testing::eventually(
        [&] { return daemon.log().find("pairing exchange failed") != std::string::npos; }))
        << daemon.log();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(30s), 0);

    std::regex const own_colours("\x1b\\[(0|2|3[1-5])m");
    std::vector<std::string> warnings;
    for (auto const& raw : lines_of(daemon.log())) {
        SCOPED_TRACE(raw);
        auto line = std::regex_replace(raw, own_colours, "");
        EXPECT_FALSE(line.starts_with(forged.substr(0, 28))) << "a forged line";
        for (std::size_t i = 0; i < line.size(); ++i) {
            auto b = static_cast<unsigned char>(line[i]);
            bool const c1 = b == 0xC2 && i + 1 < line.size() &&
                            static_cast<unsigned char>(line[i + 1]) < 0xA0;
            EXPECT_FALSE(b < 0x20 || b == 0x7F || c1) << "raw control byte " << int(b) << " at " << i;
        }
        // A build without the OS-user lookup says so once at start-up; that line is not this.
        if (line.find(" WARN ") != std::string::npos &&
            line.find("cannot tell the OS user") == std::string::npos)
            warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << daemon.log();
    auto const& warning = warnings[0];
    // The answer's first 1,024 bytes, escaped, then the mark of the cut.
    std::size_t const before_the_xs = answer.size() - 4000;
    std::string const quoted = "denied\\x0a" + forged +
                               "\\x0d\\x0a\\x1b[2J\\x1b]0;title\\x07 del\\x7f c1\\u{9b}" +
                               std::string(1024 - before_the_xs, 'x') + "\xE2\x80\xA6";
    EXPECT_TRUE(warning.ends_with("pairing exchange failed: cloud returned 400: " + quoted))
        << warning;
}

} // namespace
} // namespace orvantel_helper

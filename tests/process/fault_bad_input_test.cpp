// JSON that parses but cannot be held (a number too large for a double) from a client or from the
// cloud: the daemon answers as for any JSON it cannot read, and keeps running. Such a number used
// to escape the JSON reader as an exception: a request answered with a bare 500, and a cloud
// answer parsed on a pool thread ended the whole process.
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

using namespace std::chrono_literals;

TEST(FaultBadInput, NumbersTooLargeAreInvalidJsonNotACrash) {
    testing::TempHome home{{.set_env = false, .create = false}};
    testing::FakeCloud cloud;
    cloud.script({200, R"({"token":"t","pairing_id":1e999})"});
    cloud.script({200, R"({"token":"t2"})"});
    testing::DaemonProcess daemon({.home = home.path(),
                            .env = {{"ORVANTEL_API_URL", cloud.base_url()}}});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();

    for (auto const* body : {R"({"skill_id":"s","version_number":1e999})", "[-1e400]"}) {
        SCOPED_TRACE(body);
        auto res = testing::request_json(*port, "POST", "/runs", body);
        EXPECT_EQ(res.status, 400u) << res.body;
        EXPECT_TRUE(res.body.starts_with("Failed to parse the request body as JSON: number overflow"))
            << res.body;
    }
    auto put =
        testing::request_json(*port, "PUT", "/ai-gateway/settings", R"({"account_id":1E+999})");
    EXPECT_EQ(put.status, 400u) << put.body;

    auto pair = testing::request_json(*port, "POST", "/pair", R"({"otc":"1"})");
    EXPECT_EQ(pair.status, 400u) << pair.body;
    EXPECT_EQ(pair.body, R"({"error":"pairing_failed","ok":false})");
    EXPECT_TRUE(daemon.running()) << daemon.log();
    // Still serving, and a sound answer still pairs.
    EXPECT_EQ(testing::request_json(*port, "POST", "/pair", R"({"otc":"2"})").status, 200u);
    EXPECT_NE(daemon.log().find("pairing exchange failed: invalid response: number overflow"),
              std::string::npos)
        << daemon.log();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(30s), 0);
}

} // namespace
} // namespace orvantel_helper

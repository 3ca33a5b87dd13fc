/*
 * Checks how http::Target and the free helpers target_path, target_authority, query_param and
 * query_count split a request target. It covers origin-form and absolute-form targets, decoding of
 * the query into ordered key/value pairs, and that the decoded pairs are built once and returned
 * again on later calls.
 */
#include <gtest/gtest.h>

#include "http/target.hpp"

namespace orvantel_helper::http {
namespace {

TEST(Target, PathAndAuthorityInBothForms) {
    struct Case {
        std::string_view target;
        std::string_view path;
        std::optional<std::string_view> authority;
    };
    // Each row pins both free functions and the Target constructor to one expectation. An http or
    // https scheme, matched case-insensitively, yields an authority, and the path is "/" when
    // nothing follows the authority, even when the query holds a slash. Any other scheme, or "*",
    // keeps the whole target as the path with no authority.
    Case const cases[] = {
        {"/runs/a?token=x", "/runs/a", std::nullopt},
        {"/", "/", std::nullopt},
        {"http://127.0.0.1:7842/runs/a?token=x", "/runs/a", "127.0.0.1:7842"},
        {"HTTPS://localhost/health", "/health", "localhost"},
        {"http://localhost:7842", "/", "localhost:7842"},
        {"http://localhost?x=/y", "/", "localhost"},
        {"http://", "/", ""},
        {"ftp://localhost/health", "ftp://localhost/health", std::nullopt},
        {"*", "*", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(target_path(c.target), c.path);
        EXPECT_EQ(target_authority(c.target), c.authority);
        EXPECT_EQ(Target(c.target).path(), c.path);
    }
}

TEST(Target, QueryDecoding) {
    Target const target("/runs/x?token=a%20b+c&max_bytes=10&&flag&token=z&bad=%FF%2");
    EXPECT_EQ(target.path(), "/runs/x");
    auto const& pairs = target.query();
    // For duplicate keys query_param returns the last value ("z"), while query_count sees both;
    // "+" and "%20" both decode to a space, as the first pair shows.
    EXPECT_EQ(query_param(pairs, "token"), "z");
    EXPECT_EQ(query_count(pairs, "token"), 2u);
    EXPECT_EQ(query_param(pairs, "max_bytes"), "10");
    EXPECT_EQ(query_param(pairs, "flag"), "");
    // "%FF" decodes to a byte that is not UTF-8, which comes back as the U+FFFD replacement
    // character, while the truncated escape "%2" stays as literal text.
    EXPECT_EQ(query_param(pairs, "bad"), "\xEF\xBF\xBD%2");
    EXPECT_FALSE(query_param(pairs, "missing").has_value());
    EXPECT_EQ(pairs.front().second, "a b c");
}

// The check, admission and the handler of GET /runs/:id all read the query: it is decoded at the
// first asking and the same pairs serve the rest.
TEST(Target, DecodesTheQueryOnce) {
    Target const target("/runs/x?token=t");
    auto const* first = &target.query();
    EXPECT_EQ(first, &target.query());
    EXPECT_EQ(query_param(*first, "token"), "t");
    EXPECT_TRUE(Target("/health").query().empty());
}

} // namespace
} // namespace orvantel_helper::http

/*
 * Tests how the helper home is chosen from ORVANTEL_HOME, HOME and USERPROFILE, how each derived
 * path hangs off it, and how safe_slug turns arbitrary bytes into one file-name component.
 * Variables are set through ScopedEnv objects that live for one loop iteration or test. The home
 * is read from the environment on every call, so each case sees only its own settings.
 */
#include "settings/paths.hpp"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "util/utf8.hpp"

namespace orvantel_helper::settings {
namespace {

using testing::ScopedEnv;
using Var = std::optional<std::string>;

// A nullopt variable is unset for the case, while an empty string is set but empty; the home rules
// treat the two differently.
struct HomeCase {
    char const* name;
    Var orvantel_home, home, userprofile;
    std::string expected;
};

// A non-empty ORVANTEL_HOME is used verbatim. Otherwise HOME is used if set, even when empty, then
// USERPROFILE, each followed by .orvantel. With none set the result is the relative .orvantel. For
// example, an empty HOME with USERPROFILE /u gives .orvantel, not /u/.orvantel.
TEST(HelperHome, FollowsTheEnvironmentInItsOrder) {
    HomeCase const cases[] = {
        {"explicit home wins", "/tmp/h", "/home/u", "/u", "/tmp/h"},
        {"trailing separator kept", "/tmp/h/", "/home/u", std::nullopt, "/tmp/h/"},
        {"taken exactly as given", " ~/x ", "/home/u", std::nullopt, " ~/x "},
        {"relative kept relative", "rel/dir", "/home/u", std::nullopt, "rel/dir"},
        {"empty explicit home is unset", "", "/home/u", "/u", "/home/u/.orvantel"},
        {"HOME with trailing separator", std::nullopt, "/home/u/", std::nullopt,
         "/home/u/.orvantel"},
        {"empty HOME still chosen over USERPROFILE", std::nullopt, "", "/u", ".orvantel"},
        {"USERPROFILE only when HOME is unset", std::nullopt, std::nullopt, "/u", "/u/.orvantel"},
        {"empty USERPROFILE", std::nullopt, std::nullopt, "", ".orvantel"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, ".orvantel"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv a("ORVANTEL_HOME", c.orvantel_home), b("HOME", c.home),
            d("USERPROFILE", c.userprofile);
        EXPECT_EQ(helper_home().native(), c.expected);
    }
}

TEST(HelperHome, EveryPathHangsOffTheHomeWithOneSeparator) {
    // Both spellings must give identical paths, so the trailing separator of /tmp/h/ is never
    // doubled.
    for (std::string home : {"/tmp/h", "/tmp/h/"}) {
        SCOPED_TRACE(home);
        ScopedEnv env("ORVANTEL_HOME", home);
        EXPECT_EQ(secrets_token().native(), "/tmp/h/secrets/token");
        EXPECT_EQ(ai_gateway_token().native(), "/tmp/h/secrets/ai-gateway-token");
        EXPECT_EQ(config_path().native(), "/tmp/h/config.toml");
        EXPECT_EQ(pi_shim_path().native(), "/tmp/h/pi/bin/pi");
        EXPECT_EQ(run_logs_dir().native(), "/tmp/h/logs/runs");
        EXPECT_EQ(run_log("run-1").native(), "/tmp/h/logs/runs/run-1.log");
        // Run ids and skill names go through safe_slug. An empty id becomes _, and
        // ../../etc/passwd turns its four dots and two slashes into six underscores, then
        // etc_passwd, so no id can leave logs/runs.
        EXPECT_EQ(run_log("").native(), "/tmp/h/logs/runs/_.log");
        EXPECT_EQ(run_log("a/b").native(), "/tmp/h/logs/runs/a_b.log");
        EXPECT_EQ(run_log("../../etc/passwd").native(), "/tmp/h/logs/runs/______etc_passwd.log");
        EXPECT_EQ(skill_markdown("my.skill").native(), "/tmp/h/skills/my_skill.md");
    }
}

// Paths are carried as raw bytes, so a home that is not valid UTF-8 comes back unchanged and its
// derived paths keep it.
TEST(HelperHome, CarriesBytesThatAreNotUtf8) {
    std::string home = "/tmp/caf\xE9\xFF";
    ASSERT_FALSE(util::is_valid_utf8(home));
    ScopedEnv env("ORVANTEL_HOME", home);
    EXPECT_EQ(helper_home().native(), home);
    EXPECT_EQ(secrets_token().native(), home + "/secrets/token");
}

TEST(HelperHome, ReadsTheEnvironmentAfreshOnEveryCall) {
    ScopedEnv first("ORVANTEL_HOME", "/first");
    EXPECT_EQ(config_path().native(), "/first/config.toml");
    ScopedEnv second("ORVANTEL_HOME", "/second");
    EXPECT_EQ(config_path().native(), "/second/config.toml");
}

// Letters, digits, - and _ stay. Any other character becomes one _, with a whole multi-byte UTF-8
// character counting as one. An empty input gives _.
TEST(SafeSlug, KeepsOnlyTheSafeCharacters) {
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"run-42_A", "run-42_A"},
        {"../x", "___x"},
        {"a b.c", "a_b_c"},
        {"\xC3\xA9", "_"},                          // é: two bytes, one character
        {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},         // two three-byte characters
        {"\xF0\x9F\x98\x80x", "_x"},                // a four-byte character
        {"", "_"},
        {".", "_"},
        {"..", "__"},
        {"a\\b/c", "a_b_c"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there\n", "tab_here_"},
        {"UPPER-lower_09", "UPPER-lower_09"},
        {"__--", "__--"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(safe_slug(c.in), c.out);
    }
}

// Whatever the input, the slug is a non-empty, single, safe file-name component.
TEST(SafeSlug, NeverLeavesItsDirectoryForAnyBytes) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::string in(rng() % 12, '\0');
        for (auto& c : in) c = static_cast<char>(rng() % 256);
        // Random bytes are often invalid UTF-8. The slug still never grows past the input's
        // length, or 1 for an empty input, and never becomes a directory reference.
        auto slug = safe_slug(in);
        SCOPED_TRACE(::testing::PrintToString(in));
        ASSERT_FALSE(slug.empty());
        ASSERT_LE(slug.size(), std::max<std::size_t>(in.size(), 1));
        ASSERT_NE(slug, ".");
        ASSERT_NE(slug, "..");
        for (char c : slug)
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
}

} // namespace
} // namespace orvantel_helper::settings

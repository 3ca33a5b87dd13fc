/*
 * Tests config.toml, with a home that does not exist yet. load reads the ai_gateway section of a
 * TOML-like line format into AiGatewaySettings, and save_config merges that section back into the
 * file. load falls back to the defaults and takes the API token only from its secret file, never
 * from config. Saving writes only present, non-empty members, quoted by toml_string. It refuses
 * control characters and non-UTF-8 files without touching the file, and keeps other sections, the
 * file's mode and group, and a symlink. RedactedSettings builds the JSON answer, showing has_token
 * instead of the token.
 */
#include "settings/config.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/auth.hpp"
#include "settings/paths.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper::settings {
namespace {

namespace fs = std::filesystem;
using state::AiGatewaySettings;
using testing::dir_entries;
using testing::file_content;
using testing::file_mode;
using testing::write_file;

// config() is config.toml directly in the home; the home appears only when a save or a test
// creates it.
class SettingsFile : public ::testing::Test {
protected:
    testing::TempHome home_{{.create = false}};
    fs::path config() const { return home_.path() / "config.toml"; }
};

// Starts from the defaults and applies one edit, so each expectation lists only what differs from
// them.
AiGatewaySettings with(auto&& change) {
    AiGatewaySettings s;
    change(s);
    return s;
}

// Missing files are not an error: load gives the defaults, with "default" as the gateway id.
TEST_F(SettingsFile, LoadWithoutFilesGivesTheDefaults) {
    EXPECT_EQ(load(), AiGatewaySettings{});
    EXPECT_EQ(load().gateway_id, "default");
}

TEST_F(SettingsFile, LoadReadsTheLineFormat) {
    struct Case {
        char const* name;
        std::string text;
        AiGatewaySettings expected;
    };
    // Only true and false, bare or quoted, are booleans, so yes and True leave last_test_ok unset.
    // A matching pair of quotes is removed, but a lone or mismatched quote stays in the value. A #
    // after an unquoted value is not a comment: the value is "acc # note".
    Case const cases[] = {
        {"full section",
         "[ai_gateway]\naccount_id = \"acc\"\ngateway_id = \"gw\"\nbyok_alias = \"alias\"\n"
         "last_test_ok = true\nlast_test_error = \"boom\"\n"
         "last_tested_at = \"2025-01-31T09:15:02.123Z\"\n",
         with([](auto& s) {
             s.account_id = "acc";
             s.gateway_id = "gw";
             s.byok_alias = "alias";
             s.last_test_ok = true;
             s.last_test_error = "boom";
             s.last_tested_at = "2025-01-31T09:15:02.123Z";
         })},
        {"CRLF line ends", "[ai_gateway]\r\naccount_id = \"acc\"\r\nlast_test_ok = false\r\n",
         with([](auto& s) {
             s.account_id = "acc";
             s.last_test_ok = false;
         })},
        {"empty gateway id keeps the default", "[ai_gateway]\ngateway_id = \"\"\n", {}},
        {"quoted true", "[ai_gateway]\nlast_test_ok = \"true\"\n",
         with([](auto& s) { s.last_test_ok = true; })},
        {"apostrophes", "[ai_gateway]\naccount_id = 'acc'\n",
         with([](auto& s) { s.account_id = "acc"; })},
        {"yes is no boolean", "[ai_gateway]\nlast_test_ok = yes\n", {}},
        {"capitalised True is no boolean", "[ai_gateway]\nlast_test_ok = True\n", {}},
        {"unquoted value kept literally", "[ai_gateway]\naccount_id = acc # note\n",
         with([](auto& s) { s.account_id = "acc # note"; })},
        {"stray quote kept", "[ai_gateway]\naccount_id = \"acc\n",
         with([](auto& s) { s.account_id = "\"acc"; })},
        {"mismatched quotes kept", "[ai_gateway]\naccount_id = \"acc'\n",
         with([](auto& s) { s.account_id = "\"acc'"; })},
        {"lone quote kept", "[ai_gateway]\naccount_id = \"\n",
         with([](auto& s) { s.account_id = "\""; })},
        {"escapes undone", "[ai_gateway]\naccount_id = \"a\\\\b\\\"c\"\n",
         with([](auto& s) { s.account_id = "a\\b\"c"; })},
        {"line without = ignored", "[ai_gateway]\naccount_id\ngateway_id = \"gw\"\n",
         with([](auto& s) { s.gateway_id = "gw"; })},
        {"split at the first =", "[ai_gateway]\naccount_id = a=b\n",
         with([](auto& s) { s.account_id = "a=b"; })},
        {"no spaces around =", "[ai_gateway]\naccount_id=\"acc\"\n",
         with([](auto& s) { s.account_id = "acc"; })},
        {"indented lines and header", "  [ai_gateway]  \n\t account_id = \"acc\" \n",
         with([](auto& s) { s.account_id = "acc"; })},
        {"keys before any header ignored",
         "account_id = \"x\"\n[ai_gateway]\ngateway_id = \"gw\"\n",
         with([](auto& s) { s.gateway_id = "gw"; })},
        {"keys under another header ignored",
         "[ai_gateway]\ngateway_id = \"gw\"\n[other]\naccount_id = \"x\"\n",
         with([](auto& s) { s.gateway_id = "gw"; })},
        {"spaces inside the brackets make another header",
         "[ ai_gateway ]\naccount_id = \"x\"\n",
         {}},
        {"keys compare with case", "[ai_gateway]\nAccount_Id = \"x\"\n", {}},
        {"comments and blank lines keep the section",
         "[ai_gateway]\n# note\n\naccount_id = \"acc\"\n",
         with([](auto& s) { s.account_id = "acc"; })},
        {"several sections read as one, later key wins",
         "[ai_gateway]\naccount_id = \"one\"\ngateway_id = \"gw\"\n[x]\n"
         "[ai_gateway]\naccount_id = \"two\"\n",
         with([](auto& s) {
             s.account_id = "two";
             s.gateway_id = "gw";
         })},
        {"token key in the file ignored", "[ai_gateway]\ncloudflare_api_token = \"leak\"\n", {}},
        {"empty values are absent",
         "[ai_gateway]\naccount_id = \"\"\nbyok_alias = ''\nlast_test_error = \"\"\n"
         "last_tested_at =\n",
         {}},
        {"missing final newline", "[ai_gateway]\naccount_id = \"acc\"",
         with([](auto& s) { s.account_id = "acc"; })},
        {"not UTF-8 reads as defaults", "[ai_gateway]\naccount_id = \"acc\xFF\"\n", {}},
    };
    // Each case rewrites the file, and load must reflect the new content on every call.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(config(), c.text);
        EXPECT_EQ(load(), c.expected);
    }
}

// The secret file's token comes back trimmed, and even a config path that cannot be read as a file
// still gives the defaults together with that token.
TEST_F(SettingsFile, LoadTakesTheTokenFromItsSecretFileEvenWithoutSettingsFile) {
    ASSERT_TRUE(store_ai_gateway_token("gw-secret\n"));
    EXPECT_EQ(load().cloudflare_api_token, "gw-secret");
    fs::create_directories(config()); // unreadable as a file
    EXPECT_EQ(load().cloudflare_api_token, "gw-secret");
    EXPECT_EQ(load().gateway_id, "default");
}

TEST_F(SettingsFile, SaveIntoNothingCreatesTheHomeAndWritesTheSection) {
    auto s = with([](auto& v) {
        v.account_id = "acc";
        v.gateway_id = "gw";
        v.last_test_ok = true;
        v.cloudflare_api_token = "must-not-appear";
    });
    // The home is created with only config.toml inside; members are written in a fixed order, and
    // the token is left out.
    auto saved = save_config(s);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(file_content(config()),
              "[ai_gateway]\naccount_id = \"acc\"\ngateway_id = \"gw\"\nlast_test_ok = true\n");
    // A new file gets 0666 masked by the current umask, for example 0644 under umask 022.
    EXPECT_EQ(file_mode(config()), 0666u & ~testing::current_umask());
    EXPECT_EQ(dir_entries(home_.path()), std::vector<std::string>{"config.toml"});
}

// An empty account_id is left out, and an empty gateway_id is written as default. last_test_ok
// false is still written because it is present.
TEST_F(SettingsFile, SaveWritesOnlyPresentNonEmptyMembersAndNeverTheToken) {
    auto s = with([](auto& v) {
        v.account_id = "";
        v.gateway_id = "";
        v.byok_alias = "alias";
        v.last_test_ok = false;
        v.last_test_error = "ai_gateway_missing_token";
        v.last_tested_at = "2025-01-31T09:15:02.123Z";
        v.cloudflare_api_token = "secret-token-value";
    });
    ASSERT_TRUE(save_config(s));
    auto text = file_content(config()).value();
    EXPECT_EQ(text, "[ai_gateway]\ngateway_id = \"default\"\nbyok_alias = \"alias\"\n"
                    "last_test_ok = false\nlast_test_error = \"ai_gateway_missing_token\"\n"
                    "last_tested_at = \"2025-01-31T09:15:02.123Z\"\n");
    EXPECT_EQ(text.find("secret-token-value"), std::string::npos);
}

// Each ai_gateway section is replaced in place by the new one, and other lines stay as they were,
// only CRLF becoming LF. With no section, the new one is appended after a single blank line,
// adding a final newline first if one is missing. For example, "[first]\na = 1" becomes
// "[first]\na = 1\n\n" followed by the section.
TEST_F(SettingsFile, SaveMergesIntoTheExistingFile) {
    std::string const section = "[ai_gateway]\naccount_id = \"new\"\ngateway_id = \"default\"\n";
    struct Case {
        char const* name;
        std::string before, after;
    } const cases[] = {
        {"empty file", "", section},
        {"sections before and after kept in place",
         "# top comment\n[first]\na = 1\n\n[ai_gateway]\naccount_id = \"old\"\n# old comment\n\n"
         "[last]\nb = 2 # keep\n",
         "# top comment\n[first]\na = 1\n\n" + section + "[last]\nb = 2 # keep\n"},
        {"section at the end", "[first]\na = 1\n[ai_gateway]\naccount_id = \"old\"\n",
         "[first]\na = 1\n" + section},
        {"no section: appended after one empty line", "[first]\na = 1\n",
         "[first]\na = 1\n\n" + section},
        {"no section, missing final newline", "[first]\na = 1", "[first]\na = 1\n\n" + section},
        {"no section, already an empty line at the end", "a = 1\n\n", "a = 1\n\n" + section},
        {"CRLF line ends become LF", "[first]\r\na = 1\r\n[ai_gateway]\r\nx = 1\r\n",
         "[first]\na = 1\n" + section},
        {"indented header recognised, other lines kept verbatim",
         "  keep = 1  \n \t[ai_gateway] \nx = 1\n  [next]\n",
         "  keep = 1  \n" + section + "  [next]\n"},
        {"every section replaced by a copy",
         "[ai_gateway]\nx = 1\n[mid]\n[ai_gateway]\ny = 2\n",
         section + "[mid]\n" + section},
        {"lines before any header kept", "loose = 1\n[ai_gateway]\n", "loose = 1\n" + section},
    };
    // Only account_id is set, so each written section also carries gateway_id = "default", and the
    // value must read back through load.
    auto s = with([](auto& v) { v.account_id = "new"; });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(config(), c.before);
        auto saved = save_config(s);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(file_content(config()), c.after);
        EXPECT_EQ(load().account_id, "new");
    }
}

// Each value goes into every text member at once and must load back equal, so save's escaping and
// load's unescaping agree. For example, a\b is written as "a\\b", and '# not a comment' stays
// literal inside quotes.
TEST_F(SettingsFile, ValuesWithBackslashesAndQuotesRoundTrip) {
    for (std::string value : {"a\\b", "say \"hi\"", "\\\"", "ends with \\", "\"", "\\\\\"x",
                              " padded ", "'single'", "# not a comment", "= sign", "caf\xC3\xA9"}) {
        SCOPED_TRACE(value);
        auto s = with([&](auto& v) {
            v.account_id = value;
            v.gateway_id = value;
            v.byok_alias = value;
            v.last_test_error = value;
            v.last_tested_at = value;
            v.last_test_ok = false;
        });
        ASSERT_TRUE(save_config(s));
        EXPECT_EQ(load(), s);
    }
}

// Line breaks, CR, NUL, tab and DEL are refused in account_id and in gateway_id, and the existing
// file stays byte for byte.
TEST_F(SettingsFile, ValuesWithControlCharactersAreRefusedAndNothingIsWritten) {
    write_file(config(), "[ai_gateway]\naccount_id = \"old\"\n");
    for (std::string value :
         std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "tab\there", "del\x7F"}) {
        SCOPED_TRACE(::testing::PrintToString(value));
        auto injected = with([&](auto& v) { v.account_id = value; });
        EXPECT_FALSE(save_config(injected));
        auto gateway = with([&](auto& v) { v.gateway_id = value; });
        EXPECT_FALSE(save_config(gateway));
        EXPECT_EQ(file_content(config()), "[ai_gateway]\naccount_id = \"old\"\n");
    }
}

// Another section holds a byte that is not valid UTF-8. save refuses the whole file rather than
// rewriting it, and creates no other file in the home.
TEST_F(SettingsFile, AFileThatIsNotUtf8IsRefusedAndLeftUnchanged) {
    std::string const original = "[mine]\nname = \"caf\xE9\"\n[ai_gateway]\naccount_id = \"old\"\n";
    write_file(config(), original);
    auto saved = save_config(with([](auto& v) { v.account_id = "new"; }));
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().message.empty());
    EXPECT_EQ(file_content(config()), original);
    EXPECT_EQ(dir_entries(home_.path()), std::vector<std::string>{"config.toml"});
}

// Unlike load, which falls back to the defaults, save fails when config.toml exists but cannot be
// read, and it leaves the directory in place.
TEST_F(SettingsFile, AnUnreadableFileIsAnErrorNotAFreshStart) {
    fs::create_directories(config());
    EXPECT_FALSE(save_config(AiGatewaySettings{}));
    EXPECT_TRUE(fs::is_directory(config()));
}

// Two different modes in turn show that the existing mode is carried over, not set to a fixed
// value.
TEST_F(SettingsFile, SaveKeepsTheModeOfAnExistingFile) {
    write_file(config(), "[mine]\n");
    ASSERT_EQ(::chmod(config().c_str(), 0640), 0);
    ASSERT_TRUE(save_config(AiGatewaySettings{}));
    EXPECT_EQ(file_mode(config()), 0640u);
    ASSERT_EQ(::chmod(config().c_str(), 0604), 0);
    ASSERT_TRUE(save_config(AiGatewaySettings{}));
    EXPECT_EQ(file_mode(config()), 0604u);
}

// The user's own file with another group keeps that group; a file of another user is not the
// user's own and is not written at all (tests/unit/settings/owned_files_test.cpp).
TEST_F(SettingsFile, SaveKeepsTheGroupOfAnExistingFileWherePermitted) {
    // Runs only as root. The file keeps the effective user as owner but gets group 65534, and both
    // must survive the save.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group needs root";
    write_file(config(), "[mine]\n");
    ASSERT_EQ(::chown(config().c_str(), ::geteuid(), 65534), 0);
    ASSERT_TRUE(save_config(AiGatewaySettings{}));
    struct stat st {};
    ASSERT_EQ(::stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, 65534u);
}

// An absolute link to a file outside the home. The save writes into the target, appending the
// section after one blank line, and the link itself stays.
TEST_F(SettingsFile, SaveThroughASymlinkKeepsTheLink) {
    fs::path real = home_.root() / "dotfiles" / "orvantel.toml";
    write_file(real, "[mine]\nkeep = 1\n");
    fs::create_directories(home_.path());
    fs::create_symlink(real, config());
    ASSERT_TRUE(save_config(with([](auto& v) { v.account_id = "acc"; })));
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(file_content(real),
              "[mine]\nkeep = 1\n\n[ai_gateway]\naccount_id = \"acc\"\ngateway_id = \"default\"\n");
    EXPECT_EQ(load().account_id, "acc");
}

// Only backslash and double quote get a backslash before them; single quotes and non-ASCII bytes
// pass through, and the result is wrapped in double quotes. For example, a"b becomes "a\"b".
TEST(TomlString, EscapesOnlyBackslashAndDoubleQuote) {
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"it's", "\"it's\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toml_string(c.in), c.out);
    }
}

// Absent account_id and byok_alias are left out, while the three last_test members appear as null;
// provider and model are fixed texts.
TEST(Redacted, DefaultRecordHasTheDocumentedJson) {
    EXPECT_EQ(RedactedSettings::from_settings(AiGatewaySettings{}).to_json_text(),
              R"({"ok":true,"provider":"cloudflare-ai-gateway","model":"claude-sonnet-4-6",)"
              R"("gateway_id":"default","has_token":false,"last_test_ok":null,)"
              R"("last_test_error":null,"last_tested_at":null})");
}

// An empty gateway id is reported as default, an empty last_test_error stays an empty string, and
// the token shows only as has_token true. to_json_text keeps the declared member order.
TEST(Redacted, FullRecordKeepsDeclaredOrderAndHidesTheToken) {
    auto s = with([](auto& v) {
        v.account_id = "acc";
        v.gateway_id = "";
        v.cloudflare_api_token = "secret-token-value";
        v.byok_alias = "alias";
        v.last_test_ok = false;
        v.last_test_error = "";
        v.last_tested_at = "2025-01-31T09:15:02.123Z";
    });
    auto r = RedactedSettings::from_settings(s);
    auto text = r.to_json_text();
    EXPECT_EQ(text, R"({"ok":true,"provider":"cloudflare-ai-gateway","model":"claude-sonnet-4-6",)"
                    R"("account_id":"acc","gateway_id":"default","has_token":true,)"
                    R"("byok_alias":"alias","last_test_ok":false,"last_test_error":"",)"
                    R"("last_tested_at":"2025-01-31T09:15:02.123Z"})");
    EXPECT_EQ(text.find("secret-token-value"), std::string::npos);
    // The generic value sorts its keys, as every object built from keys does.
    EXPECT_EQ(r.to_json().dump(),
              R"({"account_id":"acc","byok_alias":"alias","gateway_id":"default",)"
              R"("has_token":true,"last_test_error":"","last_test_ok":false,)"
              R"("last_tested_at":"2025-01-31T09:15:02.123Z","model":"claude-sonnet-4-6",)"
              R"("ok":true,"provider":"cloudflare-ai-gateway"})");
}

// Empty account_id and byok_alias become absent, so to_json has no account_id key, and an empty
// token counts as no token.
TEST(Redacted, EmptyOptionalTextsAreLeftOutOrKept) {
    auto r = RedactedSettings::from_settings(with([](auto& v) {
        v.account_id = "";
        v.byok_alias = "";
        v.cloudflare_api_token = "";
    }));
    EXPECT_EQ(r.account_id, std::nullopt);
    EXPECT_EQ(r.byok_alias, std::nullopt);
    EXPECT_FALSE(r.has_token);
    EXPECT_EQ(r.to_json().count("account_id"), 0u);
}

} // namespace
} // namespace orvantel_helper::settings

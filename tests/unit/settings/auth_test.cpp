/*
 * Tests the two token files in the home's secrets directory: reading the pairing token and the AI
 * gateway token, storing either one, and deleting the gateway token. Reads trim white space at
 * both ends and return absent for blank, non-UTF-8, missing or non-regular files, never an empty
 * string. Stores write the exact bytes given into a 0600 file and create a 0700 directory only
 * when it is missing. They write through a symlink and leave no stray file behind, even when the
 * write fails. Each test starts from a home that does not exist yet, so the first store in a test
 * also creates the home.
 */
#include "settings/auth.hpp"

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/paths.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/other_user.hpp"

namespace orvantel_helper::settings {
namespace {

namespace fs = std::filesystem;
using testing::dir_entries;
using testing::file_content;
using testing::file_mode;
using testing::write_file;

// secrets() is the directory that holds both token files. TempHome with create false leaves the
// home absent until a store makes it.
class TokenFiles : public ::testing::Test {
protected:
    testing::TempHome home_{{.create = false}};
    fs::path secrets() const { return home_.path() / "secrets"; }
};

// Only the ends are trimmed: " a b\nc " reads as "a b\nc", and a zero-width space counts as part
// of the token.
TEST_F(TokenFiles, ReadTrimsUnicodeWhiteSpaceAndTreatsBlankAsAbsent) {
    struct Case {
        char const* name;
        std::string content;
        std::optional<std::string> expected;
    } const cases[] = {
        {"plain", "tok-123", "tok-123"},
        {"trailing newline from an editor", "tok-123\n", "tok-123"},
        {"CRLF and spaces", "  tok-123 \r\n", "tok-123"},
        {"tabs and form feeds", "\t\f tok \v", "tok"},
        {"no-break and ideographic spaces", "\xC2\xA0tok\xE3\x80\x80", "tok"},
        {"next line and line separator", "\xC2\x85tok\xE2\x80\xA8", "tok"},
        {"inner white space kept", " a b\nc ", "a b\nc"},
        {"zero-width space is not white space", "tok\xE2\x80\x8B", "tok\xE2\x80\x8B"},
        {"non-ASCII token", "\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9"},
        {"empty", "", std::nullopt},
        {"white space only", " \n\t\xC2\xA0\r\n", std::nullopt},
        {"not UTF-8", "tok\xFF", std::nullopt},
        {"truncated UTF-8 sequence", "tok\xE2\x80", std::nullopt},
    };
    // Both readers follow the same rules, so each case writes the same content to both files and
    // overwrites the previous case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(secrets() / "token", c.content);
        write_file(secrets() / "ai-gateway-token", c.content);
        EXPECT_EQ(read_token(), c.expected);
        EXPECT_EQ(read_ai_gateway_token(), c.expected);
    }
}

// Unusable paths read as absent instead of failing.
TEST_F(TokenFiles, ReadOfMissingOrUnusableFilesIsAbsent) {
    EXPECT_EQ(read_token(), std::nullopt); // no home at all
    fs::create_directories(secrets() / "token");
    EXPECT_EQ(read_token(), std::nullopt); // a directory
    ASSERT_EQ(::mkfifo((secrets() / "ai-gateway-token").c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer, and none comes here, so this call returns
    // only if the reader avoids that wait.
    EXPECT_EQ(read_ai_gateway_token(), std::nullopt); // a FIFO nobody writes: no hang
}

// With the mask at 0, any mode the store asks for shows up unfiltered, so the 0600 and 0700 checks
// test the store itself.
TEST_F(TokenFiles, StoreWritesExactBytesPrivatelyAndCreatesAPrivateSecretsDir) {
    ASSERT_FALSE(fs::exists(home_.path()));
    // A permissive umask must not leak into the secret file or its directory.
    mode_t old_mask = ::umask(0);
    auto stored = store_token("tok \"quoted\"\n");
    ::umask(old_mask);
    ASSERT_TRUE(stored) << stored.error().message;
    // The file keeps the quotes and the trailing newline exactly as given, while read_token drops
    // the newline.
    EXPECT_EQ(file_content(secrets() / "token"), "tok \"quoted\"\n");
    EXPECT_EQ(file_mode(secrets() / "token"), 0600u);
    EXPECT_EQ(file_mode(secrets()), 0700u);
    // Only the token is left, so no temporary file from the write remains.
    EXPECT_EQ(dir_entries(secrets()), std::vector<std::string>{"token"});
    EXPECT_EQ(read_token(), "tok \"quoted\"");

    ASSERT_TRUE(store_ai_gateway_token("gw-token"));
    EXPECT_EQ(file_content(secrets() / "ai-gateway-token"), "gw-token");
    EXPECT_EQ(file_mode(secrets() / "ai-gateway-token"), 0600u);
    EXPECT_EQ(read_ai_gateway_token(), "gw-token");
}

// The shorter new token leaves no tail of the old one, and the file is reset to 0600, but the
// existing directory keeps its 0755.
TEST_F(TokenFiles, StoreReplacesAnOpenFileAndLeavesAnExistingDirectoryAsItIs) {
    write_file(secrets() / "token", "old-token-that-is-longer");
    ::chmod((secrets() / "token").c_str(), 0644);
    ::chmod(secrets().c_str(), 0755);
    ASSERT_TRUE(store_token("new"));
    EXPECT_EQ(file_content(secrets() / "token"), "new");
    EXPECT_EQ(file_mode(secrets() / "token"), 0600u);
    EXPECT_EQ(file_mode(secrets()), 0755u);
    EXPECT_EQ(dir_entries(secrets()), std::vector<std::string>{"token"});
}

// The relative link resolves from secrets to vault/pairing under the root. The store writes
// through it, and the vault directory gains no second entry.
TEST_F(TokenFiles, StoreThroughASymlinkReplacesTheLinkedFileAndKeepsTheLink) {
    fs::path real = home_.root() / "vault" / "pairing";
    write_file(real, "old");
    fs::create_directories(secrets());
    fs::create_symlink("../../vault/pairing", secrets() / "token");
    ASSERT_TRUE(store_token("new-token"));
    EXPECT_TRUE(fs::is_symlink(secrets() / "token"));
    EXPECT_EQ(file_content(real), "new-token");
    EXPECT_EQ(file_mode(real), 0600u);
    EXPECT_EQ(read_token(), "new-token");
    EXPECT_EQ(dir_entries(real.parent_path()), std::vector<std::string>{"pairing"});
}

TEST_F(TokenFiles, StoreWorksUnderAHomeWhoseNameIsNotUtf8) {
    // The home is redirected through the environment to a name with bytes that are not valid
    // UTF-8, so storing and reading must not require a UTF-8 path.
    testing::ScopedEnv env("ORVANTEL_HOME", (home_.root() / "h\xE9\xFF").native());
    ASSERT_TRUE(store_token("tok"));
    EXPECT_EQ(file_content(home_.root() / "h\xE9\xFF" / "secrets" / "token"), "tok");
    EXPECT_EQ(read_token(), "tok");
}

// A write cut short (here by the file-size limit, which binds root too) keeps the old token whole.
TEST_F(TokenFiles, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
    ASSERT_TRUE(store_token("old-token"));
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto stored = store_token("a-much-longer-new-token");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(stored);
    // The message carries the OS error text, matched here by its "os error" part.
    EXPECT_NE(stored.error().message.find("os error"), std::string::npos) << stored.error().message;
    EXPECT_EQ(file_content(secrets() / "token"), "old-token");
    EXPECT_EQ(dir_entries(secrets()), std::vector<std::string>{"token"});
}

// The store runs as an unprivileged user in a child, since root passes the directory's 0500 mode.
// Exit status 0 means the store failed, as expected.
TEST_F(TokenFiles, StoreIntoAReadOnlyDirectoryFailsAndChangesNothing) {
    ASSERT_TRUE(store_token("old-token"));
    testing::give_to_unprivileged(home_.root());
    ASSERT_EQ(::chmod(secrets().c_str(), 0500), 0);
    int status = testing::run_unprivileged([] {
        auto stored = store_token("new-token");
        return stored ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "the store should have failed";
    EXPECT_EQ(file_content(secrets() / "token"), "old-token");
    EXPECT_EQ(dir_entries(secrets()), std::vector<std::string>{"token"});
}

// Deleting a missing gateway token succeeds, both before any home exists and right after a delete,
// and the pairing token beside it stays.
TEST_F(TokenFiles, DeleteRemovesTheGatewayTokenAndAcceptsAMissingOne) {
    EXPECT_TRUE(delete_ai_gateway_token()); // nothing there, not even the home
    ASSERT_TRUE(store_ai_gateway_token("gw"));
    ASSERT_TRUE(store_token("pairing"));
    ASSERT_TRUE(delete_ai_gateway_token());
    EXPECT_FALSE(fs::exists(secrets() / "ai-gateway-token"));
    EXPECT_EQ(read_ai_gateway_token(), std::nullopt);
    EXPECT_EQ(read_token(), "pairing");
    EXPECT_TRUE(delete_ai_gateway_token());
}

// A non-empty directory at the gateway token's path cannot be removed as a file. Unlike a missing
// file, this is reported, with a message.
TEST_F(TokenFiles, DeleteReportsOtherErrors) {
    fs::create_directories(secrets() / "ai-gateway-token" / "inside");
    auto deleted = delete_ai_gateway_token();
    ASSERT_FALSE(deleted);
    EXPECT_FALSE(deleted.error().message.empty());
}

} // namespace
} // namespace orvantel_helper::settings

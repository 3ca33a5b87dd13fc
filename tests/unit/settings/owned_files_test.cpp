// The files the helper trusts are the user's own: a secrets directory, token file or settings file
// that another user owns or that others may write reads as absent with one warning line, and
// writes into it are refused; a token file over 4 KiB is no token; a run log never serves a file
// of the secrets directory.
#include "settings/owned_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "settings/auth.hpp"
#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper::settings {
namespace {

namespace fs = std::filesystem;
using testing::file_content;
using testing::write_file;

// Counts overlapping matches too, since each new search starts one byte after the previous match.
std::size_t count(std::string const& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class OwnedFiles : public ::testing::Test {
protected:
    // Restores the private layout every case starts from: secrets directory 0700, both token files
    // 0600, the config 0644, all owned by the effective user. The test below calls it again before
    // each case to undo the previous case's damage. The chown back to the own ids only matters as
    // root, after a case gave a file away.
    void SetUp() override {
        fs::create_directories(secrets_dir());
        ::chmod(secrets_dir().c_str(), 0700);
        write_file(secrets_token(), "tok-1");
        ::chmod(secrets_token().c_str(), 0600);
        write_file(ai_gateway_token(), "gw-1");
        ::chmod(ai_gateway_token().c_str(), 0600);
        write_file(config_path(), "[ai_gateway]\naccount_id = \"acc\"\n");
        ::chmod(config_path().c_str(), 0644);
        for (auto const& path : {secrets_dir(), secrets_token(), ai_gateway_token(), config_path()})
            (void)::chown(path.c_str(), ::geteuid(), ::getegid());
    }
    // Members are constructed before SetUp runs, so home_ exists before any file is written.
    testing::TempHome home_;
};

// Each case spoils one file and predicts which reads still succeed. A bad secrets directory hides
// both tokens but not the config, a bad token file hides only that token, and a bad config hides
// only the config. The same flags then predict which writes are refused and which files must keep
// their old content.
TEST_F(OwnedFiles, FilesOthersMayWriteOrOwnReadAsAbsentAndAreNotWritten) {
    ASSERT_EQ(read_token(), "tok-1");
    struct Case {
        char const* name;
        std::function<void()> spoil;
        bool token, gateway_token, config;
        bool root_only = false;
    };
    Case const cases[] = {
        {"secrets/ writable by all", [] { ::chmod(secrets_dir().c_str(), 0777); }, false, false,
         true},
        {"secrets/ writable by the group", [] { ::chmod(secrets_dir().c_str(), 0770); }, false,
         false, true},
        {"secrets/ of another user", [] { (void)::chown(secrets_dir().c_str(), 65534, 65534); },
         false, false, true, true},
        {"token writable by others", [] { ::chmod(secrets_token().c_str(), 0602); }, false, true,
         true},
        {"token of another user", [] { (void)::chown(secrets_token().c_str(), 65534, 65534); },
         false, true, true, true},
        {"config.toml writable by the group", [] { ::chmod(config_path().c_str(), 0664); }, true,
         true, false},
        {"config.toml of another user", [] { (void)::chown(config_path().c_str(), 65534, 65534); },
         true, true, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that chown to another user are skipped without root rather than failing.
        if (c.root_only && ::geteuid() != 0) continue; // giving a file away needs root
        SetUp();
        (void)read_token(); // the user's own again, as far as the warnings go
        (void)load();
        c.spoil();
        // Capture starts after the restoring reads, so it sees only warnings caused by the spoiled
        // file.
        testing::LogCapture log(log::Level::Warn);
        EXPECT_EQ(read_token().has_value(), c.token);
        EXPECT_EQ(read_ai_gateway_token().has_value(), c.gateway_token);
        auto const settings = load();
        EXPECT_EQ(settings.account_id.has_value(), c.config);
        // The loaded settings carry the gateway token as well, so it follows the gateway-token
        // flag.
        EXPECT_EQ(settings.cloudflare_api_token.has_value(), c.gateway_token);
        // Read again, as every guarded request does while unpaired: still one line per file.
        (void)read_token();
        (void)load();
        auto const lines = log.finish();
        // Only one file is spoiled per case, so exactly one warning line is expected across all
        // four reads.
        EXPECT_EQ(count(lines, "ignoring "), 1u) << lines;

        auto const config_before = file_content(config_path());
        EXPECT_EQ(store_token("tok-2").has_value(), c.token);
        EXPECT_EQ(store_ai_gateway_token("gw-2").has_value(), c.gateway_token);
        state::AiGatewaySettings changed;
        changed.account_id = "other";
        EXPECT_EQ(save_config(changed).has_value(), c.config);
        // A refused write leaves the content SetUp wrote.
        if (!c.token) {
            EXPECT_EQ(file_content(secrets_token()), "tok-1");
        }
        if (!c.config) {
            EXPECT_EQ(file_content(config_path()), config_before);
        }
        if (!c.gateway_token) {
            // Deleting the gateway token is refused as well, and the file remains.
            EXPECT_FALSE(delete_ai_gateway_token());
            EXPECT_TRUE(fs::exists(ai_gateway_token()));
        }
    }
}

// 4096 bytes is the largest token accepted; at 4097 read_token gives nullopt rather than a
// shortened token.
TEST_F(OwnedFiles, ATokenFileOverFourKibibytesIsNoToken) {
    write_file(secrets_token(), std::string(4096, 'a'));
    EXPECT_EQ(read_token(), std::string(4096, 'a'));
    write_file(secrets_token(), std::string(4097, 'a'));
    EXPECT_EQ(read_token(), std::nullopt);
}

// The mode checked is that of the link's target: making the target writable by all hides the token
// even though the link itself is unchanged.
TEST_F(OwnedFiles, ASymlinkedTokenCountsByTheFileItNames) {
    write_file(home_.path() / "elsewhere", "tok-linked");
    ::chmod((home_.path() / "elsewhere").c_str(), 0600);
    fs::remove(secrets_token());
    fs::create_symlink(home_.path() / "elsewhere", secrets_token());
    EXPECT_EQ(read_token(), "tok-linked");
    ::chmod((home_.path() / "elsewhere").c_str(), 0666);
    EXPECT_EQ(read_token(), std::nullopt);
}

// is_secret_file is given the opened descriptor along with the path. A relative symlink, a hard
// link and a linked directory leading into secrets are all caught, while a symlink to another log
// is not.
TEST_F(OwnedFiles, ARunLogThatResolvesIntoSecretsIsASecretFile) {
    fs::create_directories(home_.logs());
    auto const opened = [](fs::path const& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        bool secret = is_secret_file(fd, path);
        ::close(fd);
        return secret;
    };
    write_file(home_.logs() / "plain.log", "a log");
    EXPECT_FALSE(opened(home_.logs() / "plain.log"));
    // The relative target resolves from the link's own directory, logs/runs in the home, so two
    // levels up and then secrets/token lands on the token file.
    fs::create_symlink("../../secrets/token", home_.logs() / "link.log");
    EXPECT_TRUE(opened(home_.logs() / "link.log"));
    fs::create_hard_link(secrets_token(), home_.logs() / "hard.log");
    EXPECT_TRUE(opened(home_.logs() / "hard.log"));
    // A link that stays outside secrets/ is an ordinary log.
    fs::create_symlink("plain.log", home_.logs() / "alias.log");
    EXPECT_FALSE(opened(home_.logs() / "alias.log"));
    // The whole logs folder linked into secrets/.
    fs::remove_all(home_.path() / "logs");
    fs::create_directories(secrets_dir() / "runs");
    write_file(secrets_dir() / "runs" / "r.log", "secret");
    // With logs pointing at secrets, home_.logs() / r.log resolves to secrets/runs/r.log, the
    // secret file written just above.
    fs::create_directory_symlink(secrets_dir(), home_.path() / "logs");
    EXPECT_TRUE(opened(home_.logs() / "r.log"));
}

} // namespace
} // namespace orvantel_helper::settings

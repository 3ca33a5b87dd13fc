/*
 * Tests replace_file, which writes new content through a temporary named from the target, its
 * writer's pid and twelve lower-case hex digits, then puts it in the target's place. The tests
 * check file modes under Private and KeepExisting, that symlink chains are followed to the real
 * file, and that failures leave no temporary behind. They also check that a concurrent reader sees
 * the old content or the new, never a torn file. parse_temp_name reads such names back, and
 * remove_stale_temporaries uses it to delete leftovers of the given targets whose writer is gone.
 */
#include "util/atomic_file.hpp"

#include <atomic>
#include <csignal>
#include <set>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/dead_pid.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "util/read_file.hpp"

namespace orvantel_helper::util {
namespace {

namespace fs = std::filesystem;
using testing::dead_pid;
using testing::dir_entries;
using testing::file_content;
using testing::file_mode;
using testing::write_file;

// Each test gets a fresh directory; root() is that directory and at() names an entry directly
// inside it.
class AtomicFile : public ::testing::Test {
protected:
    testing::TempHome dir_{{.set_env = false}};
    fs::path root() const { return dir_.path(); }
    fs::path at(char const* name) const { return root() / name; }
};

TEST_F(AtomicFile, PrivateFilesAreCreatedWithMode0600WhateverTheUmask) {
    // The old umask is restored before the assertions, because a failing ASSERT returns early and
    // would otherwise leave the process with a changed mask.
    mode_t old_mask = ::umask(0);
    auto written = replace_file(at("secret"), "s3cret", FileMode::Private);
    ::umask(0277); // would leave the owner without write permission
    auto rewritten = replace_file(at("secret2"), "again", FileMode::Private);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(rewritten) << rewritten.error().message;
    EXPECT_EQ(file_mode(at("secret")), 0600u);
    EXPECT_EQ(file_mode(at("secret2")), 0600u);
    EXPECT_EQ(file_content(at("secret")), "s3cret");
}

// Private mode also brings an existing 0644 file down to 0600, not just new files.
TEST_F(AtomicFile, PrivateReplacementTightensAnExistingFile) {
    write_file(at("secret"), "old");
    ::chmod(at("secret").c_str(), 0644);
    ASSERT_TRUE(replace_file(at("secret"), "new", FileMode::Private));
    EXPECT_EQ(file_mode(at("secret")), 0600u);
    EXPECT_EQ(file_content(at("secret")), "new");
}

TEST_F(AtomicFile, KeepExistingMakesNewFilesWritableByTheOwnerOnlyAndKeepsOldModes) {
    ASSERT_TRUE(replace_file(at("fresh"), "a", FileMode::KeepExisting));
    // A new file gets 0644 masked by the umask; with a umask of 022 that stays 0644.
    EXPECT_EQ(file_mode(at("fresh")), 0644u & ~testing::current_umask());
    write_file(at("kept"), "old");
    ::chmod(at("kept").c_str(), 0600);
    ASSERT_TRUE(replace_file(at("kept"), "new", FileMode::KeepExisting));
    EXPECT_EQ(file_mode(at("kept")), 0600u);
    ::chmod(at("kept").c_str(), 0444); // read-only to its owner: still replaceable
    ASSERT_TRUE(replace_file(at("kept"), "newer", FileMode::KeepExisting));
    EXPECT_EQ(file_mode(at("kept")), 0444u);
    EXPECT_EQ(file_content(at("kept")), "newer");
}

// Each relative link resolves from its own directory: "link" leads to a/middle, which leads to
// ../b/real, that is b/real. The links are kept, only b/real changes, and no temporary is left
// beside it.
TEST_F(AtomicFile, AChainOfRelativeLinksIsFollowedAndSurvives) {
    fs::create_directories(at("a"));
    fs::create_directories(at("b"));
    write_file(at("b") / "real", "old");
    fs::create_symlink("../b/real", at("a") / "middle");
    fs::create_symlink("a/middle", at("link"));
    ASSERT_TRUE(replace_file(at("link"), "new", FileMode::Private));
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_TRUE(fs::is_symlink(at("a") / "middle"));
    EXPECT_EQ(file_content(at("b") / "real"), "new");
    EXPECT_EQ(dir_entries(at("b")), std::vector<std::string>{"real"});
}

// An absolute link whose target does not exist yet is not replaced itself; the file is created at
// the place it points to.
TEST_F(AtomicFile, ADanglingLinkGetsItsTargetCreated) {
    fs::create_directories(at("store"));
    fs::create_symlink(at("store") / "target", at("link"));
    ASSERT_TRUE(replace_file(at("link"), "made", FileMode::Private));
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(file_content(at("store") / "target"), "made");
}

TEST_F(AtomicFile, ALinkLoopIsAnError) {
    fs::create_symlink("loop-b", at("loop-a"));
    fs::create_symlink("loop-a", at("loop-b"));
    EXPECT_FALSE(replace_file(at("loop-a"), "x", FileMode::Private));
    // The failed write leaves the directory holding just the two links, with no temporary.
    EXPECT_EQ(dir_entries(root()), (std::vector<std::string>{"loop-a", "loop-b"}));
}

// One write fails because the target is a directory, the other because its parent is missing. The
// listings show neither leaves a temporary.
TEST_F(AtomicFile, FailuresLeaveNoTemporaryFile) {
    fs::create_directories(at("target-dir"));
    EXPECT_FALSE(replace_file(at("target-dir"), "x", FileMode::KeepExisting));
    EXPECT_FALSE(replace_file(at("missing") / "file", "x", FileMode::Private));
    EXPECT_EQ(dir_entries(root()), std::vector<std::string>{"target-dir"});
    EXPECT_TRUE(dir_entries(at("target-dir")).empty());
}

// A reader racing the writer sees the old content or the new one, never a mixture or a prefix.
TEST_F(AtomicFile, ReadersNeverSeeATornFile) {
    // Both contents are 64 KiB, so any prefix or mixture of the two differs from both and is
    // caught.
    std::string const a(64 * 1024, 'a'), b(64 * 1024, 'b');
    ASSERT_TRUE(replace_file(at("shared"), a, FileMode::KeepExisting));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto content = read_file(at("shared"));
            // A failed read also counts as torn, because the file must exist throughout the
            // replacements.
            if (!content || (*content != a && *content != b)) ++torn;
        }
    });
    // Sixty replacements alternate the contents, starting with b when i is 0.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(replace_file(at("shared"), i % 2 ? a : b, FileMode::KeepExisting));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // After the race only the target remains, so every temporary was renamed away or removed.
    EXPECT_EQ(dir_entries(root()), std::vector<std::string>{"shared"});
}

// The format is "." + target name + ".tmp." + pid + "." + twelve hex digits. The parser also
// accepts an earlier form, ".<name>.<12 hex>.tmp", which carries no pid. A pid is only taken as
// printed: 1 to 2147483647 with no leading zeros. The name is everything before the last ".tmp.",
// so ".a.tmp.tmp.7…" names "a.tmp".
TEST(TempName, SaysWhichFileAndWhichWriter) {
    EXPECT_EQ(temp_name("config.toml", 4242, "0123456789ab"), ".config.toml.tmp.4242.0123456789ab");

    struct Case {
        std::string_view name;
        std::optional<TempName> expect;
    };
    Case const cases[] = {
        {".config.toml.tmp.4242.0123456789ab", TempName{"config.toml", 4242}},
        {".token.tmp.1.abcdefabcdef", TempName{"token", 1}},
        {".a.tmp.tmp.7.0123456789ab", TempName{"a.tmp", 7}},
        {".x.tmp.2147483647.0123456789ab", TempName{"x", 2147483647}},
        // the earlier pattern, without a pid
        {".config.toml.0123456789ab.tmp", TempName{"config.toml", std::nullopt}},
        {".ai-gateway-token.fedcba987654.tmp", TempName{"ai-gateway-token", std::nullopt}},
        // anything else is someone else's
        {"config.toml.tmp.4242.0123456789ab", std::nullopt}, // no leading dot
        {".tmp.7.0123456789ab", std::nullopt}, // no target
        {"..tmp.7.0123456789ab", std::nullopt},
        {".0123456789ab.tmp", std::nullopt},
        {".x.tmp.07.0123456789ab", std::nullopt}, // not as a pid is printed
        {".x.tmp.0.0123456789ab", std::nullopt}, // kill(0) is a process group
        {".x.tmp.-7.0123456789ab", std::nullopt},
        {".x.tmp.2147483648.0123456789ab", std::nullopt}, // beyond any pid
        {".x.tmp.99999999999.0123456789ab", std::nullopt},
        {".x.tmp.7.0123456789a", std::nullopt}, // 11 digits
        {".x.tmp.7.0123456789abc", std::nullopt},
        {".x.tmp.7.0123456789AB", std::nullopt}, // the writer prints lower case
        {".x.tmp.7.0123456789ag", std::nullopt},
        {".x.tmp.7", std::nullopt},
        {".x.tmp", std::nullopt},
        {".x.0123456789ab.tmp.swp", std::nullopt},
        {".x.tmp7.0123456789ab", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_temp_name(c.name), c.expect);
    }
}

// A writer killed half-way (here by the file-size limit) leaves its temporary under its own pid;
// once the writer is gone, the sweep removes it and the target keeps its old content.
TEST_F(AtomicFile, AKilledWritersTemporaryNamesItAndIsSweptOnceItIsGone) {
    // The child writer is killed mid-write, and the parent then checks what it left behind.
    write_file(at("settings"), "old");
    pid_t writer = ::fork();
    if (writer == 0) {
        // A zero core-size limit keeps the killed child from writing a core dump.
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        // A 16-byte file-size limit makes the 4096-byte write raise SIGXFSZ, whose default action
        // ends the child.
        rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)replace_file(at("settings"), std::string(4096, 'n'), FileMode::KeepExisting);
        ::_exit(0); // not reached: SIGXFSZ ends the write
    }
    int status = 0;
    // Only a death by SIGXFSZ proves the write was cut off rather than refused.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

    auto entries = dir_entries(root());
    // The target and the child's temporary should be the only entries.
    ASSERT_EQ(entries.size(), 2u);
    auto left = parse_temp_name(entries.front()); // "." sorts first
    ASSERT_TRUE(left) << entries.front();
    // The temporary names the target and the child's pid, which now belongs to no process.
    EXPECT_EQ(*left, (TempName{"settings", writer}));

    fs::path const targets[] = {at("settings")};
    // The sweep returns the paths it removed: here only the dead child's temporary.
    EXPECT_EQ(remove_stale_temporaries(targets), std::vector<fs::path>{root() / entries.front()});
    EXPECT_EQ(dir_entries(root()), std::vector<std::string>{"settings"});
    // The interrupted write never reached the target, which keeps its old content.
    EXPECT_EQ(file_content(at("settings")), "old");
}

// The helper's own layout: config.toml a link into another directory, tokens under secrets/.
TEST_F(AtomicFile, TheSweepRemovesOnlyStaleTemporariesOfItsOwnTargets) {
    // home/config.toml is a relative link to dotfiles/helper-config.toml. Temporaries of that
    // target may therefore lie beside the link or beside the file it resolves to.
    fs::path const home = at("home"), secrets = home / "secrets", dotfiles = at("dotfiles");
    fs::create_directories(secrets);
    fs::create_directories(dotfiles);
    write_file(dotfiles / "helper-config.toml", "[ai_gateway]\n");
    fs::create_symlink("../dotfiles/helper-config.toml", home / "config.toml");
    write_file(secrets / "token", "t");
    // ai-gateway-token does not exist, yet its leftover temporaries are still swept.
    fs::path const targets[] = {home / "config.toml", secrets / "token",
                                secrets / "ai-gateway-token"};

    // This process and its parent are both alive, while dead_pid() supplies a pid with no process
    // behind it.
    auto const own = std::to_string(::getpid());
    auto const other_live = std::to_string(::getppid());
    auto const dead = std::to_string(dead_pid());
    std::string const hex = "0123456789ab";
    struct Case {
        fs::path path;
        bool removed;
    };
    // A leftover is removed only if it has a writer's temporary name, belongs to a listed target
    // in that target's directory (or the directory the target resolves to), and its writer is gone
    // or it uses the pid-less earlier form. So dotfiles/.config.toml… stays, because in dotfiles
    // the file is named helper-config.toml. home/.token… stays, because token lives under secrets.
    std::vector<Case> const cases = {
        // the writer of this process, and of another live one, is still at work
        {home / (".config.toml.tmp." + own + "." + hex), false},
        {secrets / (".token.tmp." + own + "." + hex), false},
        {secrets / (".token.tmp." + other_live + "." + hex), false},
        // left by writers that are gone
        {secrets / (".token.tmp." + dead + "." + hex), true},
        {secrets / (".ai-gateway-token.tmp." + dead + ".fedcba987654"), true},
        {home / (".config.toml.tmp." + dead + "." + hex), true}, // from before it was a link
        {dotfiles / (".helper-config.toml.tmp." + dead + "." + hex), true},
        // the earlier pattern carries no pid: no writer of that kind is running any more
        {home / ".config.toml.0123456789ab.tmp", true},
        {secrets / ".token.abcdefabcdef.tmp", true},
        {dotfiles / ".helper-config.toml.0123456789ab.tmp", true},
        // other files' temporaries and names of another shape stay
        {dotfiles / (".other.toml.tmp." + dead + "." + hex), false},
        {dotfiles / (".config.toml.tmp." + dead + "." + hex), false},
        {home / (".token.tmp." + dead + "." + hex), false},
        {home / (".notes.txt.tmp." + dead + "." + hex), false},
        {home / ".notes.txt.0123456789ab.tmp", false},
        {home / ".config.toml.tmp", false},
        {home / (".config.toml.tmp." + dead + ".0123456789AB"), false},
        {home / (".config.toml.tmp." + dead + ".backup"), false},
        {home / ("config.toml.tmp." + dead + "." + hex), false},
        {secrets / "token.tmp", false},
    };
    for (auto const& c : cases) write_file(c.path, "partial");
    // Only regular files are the writer's: a directory or a link of such a name stays.
    fs::path const planted_dir = secrets / (".token.tmp." + dead + ".a0a0a0a0a0a0");
    fs::path const planted_link = secrets / (".token.tmp." + dead + ".b0b0b0b0b0b0");
    fs::create_directories(planted_dir);
    fs::create_symlink(secrets / "token", planted_link);

    // Planted files are in place; run the sweep over the three targets.
    auto removed = remove_stale_temporaries(targets);

    std::set<fs::path> expected;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        // symlink_status reports a link as existing even when it dangles, so a leftover link is
        // never mistaken for a removal.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed);
        if (c.removed) expected.insert(c.path);
    }
    // The set comparison ignores order, and the separate size check catches any path reported
    // twice.
    EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()), expected);
    EXPECT_EQ(removed.size(), expected.size());
    EXPECT_TRUE(fs::is_directory(planted_dir));
    EXPECT_TRUE(fs::is_symlink(planted_link));
    // The targets themselves and the config link are untouched by the sweep.
    EXPECT_EQ(file_content(dotfiles / "helper-config.toml"), "[ai_gateway]\n");
    EXPECT_EQ(file_content(secrets / "token"), "t");
    EXPECT_TRUE(fs::is_symlink(home / "config.toml"));
}

} // namespace
} // namespace orvantel_helper::util

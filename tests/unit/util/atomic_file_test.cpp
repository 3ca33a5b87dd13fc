#include "util/atomic_file.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper::util {
namespace {

namespace fs = std::filesystem;
using testing::dir_entries;
using testing::file_content;
using testing::file_mode;
using testing::write_file;

class AtomicFile : public ::testing::Test {
protected:
    testing::TempHome dir_{{.set_env = false}};
    fs::path root() const { return dir_.path(); }
    fs::path at(char const* name) const { return root() / name; }
};

TEST_F(AtomicFile, ReadFileGivesExactBytesOrNothingWhenMissing) {
    EXPECT_EQ(read_file(at("missing")).value(), std::nullopt);
    std::string big(100'000, 'x');
    big[5] = '\0';
    big.back() = '\xFF';
    write_file(at("big"), big);
    EXPECT_EQ(read_file(at("big")).value(), big);
    write_file(at("empty"), "");
    EXPECT_EQ(read_file(at("empty")).value(), std::string());
}

TEST_F(AtomicFile, ReadFileRefusesWhatIsNoRegularFile) {
    fs::create_directories(at("dir"));
    EXPECT_FALSE(read_file(at("dir")));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_file(at("fifo"))); // answered at once, no writer needed
}

TEST_F(AtomicFile, PrivateFilesAreCreatedWithMode0600WhateverTheUmask) {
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

TEST_F(AtomicFile, PrivateReplacementTightensAnExistingFile) {
    write_file(at("secret"), "old");
    ::chmod(at("secret").c_str(), 0644);
    ASSERT_TRUE(replace_file(at("secret"), "new", FileMode::Private));
    EXPECT_EQ(file_mode(at("secret")), 0600u);
    EXPECT_EQ(file_content(at("secret")), "new");
}

TEST_F(AtomicFile, KeepExistingUsesDefaultsForNewFilesAndKeepsOldModes) {
    ASSERT_TRUE(replace_file(at("fresh"), "a", FileMode::KeepExisting));
    EXPECT_EQ(file_mode(at("fresh")), 0666u & ~testing::current_umask());
    write_file(at("kept"), "old");
    ::chmod(at("kept").c_str(), 0600);
    ASSERT_TRUE(replace_file(at("kept"), "new", FileMode::KeepExisting));
    EXPECT_EQ(file_mode(at("kept")), 0600u);
    ::chmod(at("kept").c_str(), 0444); // read-only to its owner: still replaceable
    ASSERT_TRUE(replace_file(at("kept"), "newer", FileMode::KeepExisting));
    EXPECT_EQ(file_mode(at("kept")), 0444u);
    EXPECT_EQ(file_content(at("kept")), "newer");
}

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
    EXPECT_EQ(dir_entries(root()), (std::vector<std::string>{"loop-a", "loop-b"}));
}

TEST_F(AtomicFile, FailuresLeaveNoTemporaryFile) {
    fs::create_directories(at("target-dir"));
    EXPECT_FALSE(replace_file(at("target-dir"), "x", FileMode::KeepExisting));
    EXPECT_FALSE(replace_file(at("missing") / "file", "x", FileMode::Private));
    EXPECT_EQ(dir_entries(root()), std::vector<std::string>{"target-dir"});
    EXPECT_TRUE(dir_entries(at("target-dir")).empty());
}

// A reader racing the writer sees the old content or the new one, never a mixture or a prefix.
TEST_F(AtomicFile, ReadersNeverSeeATornFile) {
    std::string const a(64 * 1024, 'a'), b(64 * 1024, 'b');
    ASSERT_TRUE(replace_file(at("shared"), a, FileMode::KeepExisting));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto content = read_file(at("shared"));
            if (!content || !*content || (**content != a && **content != b)) ++torn;
        }
    });
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(replace_file(at("shared"), i % 2 ? a : b, FileMode::KeepExisting));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(dir_entries(root()), std::vector<std::string>{"shared"});
}

} // namespace
} // namespace orvantel_helper::util

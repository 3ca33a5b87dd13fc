#include "util/read_file.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"


namespace orvantel_helper::util {
namespace {

namespace fs = std::filesystem;
using Kind = ReadFileError::Kind;
using testing::write_file;

class ReadFile : public ::testing::Test {
protected:
    testing::TempHome dir_{{.set_env = false}};
    fs::path at(char const* name) const { return fs::path(dir_.path()) / name; }

    // Writes `content` into a new FIFO from another thread while `read` runs.
    template <class Read> auto through_fifo(std::string const& content, Read read) {
        auto fifo = at("fifo");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
        auto result = read(fifo);
        writer.join();
        return result;
    }
};

// Options built field by field: designated initializers that leave out the last field trip
// -Wmissing-field-initializers on GCC 12.
ReadFileOptions through(std::optional<std::size_t> tail = std::nullopt) {
    ReadFileOptions o;
    o.regular_only = false;
    o.tail_bytes = tail;
    return o;
}
ReadFileOptions own_only() {
    ReadFileOptions o;
    o.own_only = true;
    return o;
}
ReadFileOptions at_most(std::size_t max_bytes) {
    ReadFileOptions o;
    o.max_bytes = max_bytes;
    return o;
}
ReadFileOptions tail(std::size_t bytes) {
    ReadFileOptions o;
    o.tail_bytes = bytes;
    return o;
}

ReadFileOptions cached(std::size_t bytes) {
    ReadFileOptions o = through(bytes);
    o.cached_only = true;
    return o;
}

std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_F(ReadFile, GivesExactBytesOrSaysTheFileIsMissing) {
    auto missing = read_file(at("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::NotFound);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    std::string big(100'000, 'x');
    big[5] = '\0';
    big.back() = '\xFF';
    write_file(at("big"), big);
    EXPECT_EQ(read_file(at("big")).value(), big);
    write_file(at("empty"), "");
    EXPECT_EQ(read_file(at("empty")).value(), std::string());
}

TEST_F(ReadFile, RefusesWhatIsNoRegularFileUnlessAskedToReadThrough) {
    fs::create_directories(at("dir"));
    auto dir = read_file(at("dir"));
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
    // Read through, a directory still fails, at the read.
    auto dir_read_through = read_file(at("dir"), through());
    ASSERT_FALSE(dir_read_through);
    EXPECT_EQ(dir_read_through.error().message(), "Is a directory (os error 21)");

    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    auto fifo = read_file(at("fifo")); // answered at once, no writer needed
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), "not a regular file");
    ASSERT_EQ(::unlink(at("fifo").c_str()), 0);

    auto const streamed = patterned(300'000);
    auto piped = through_fifo(streamed, [](fs::path const& p) {
        return read_file(p, through());
    });
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, streamed);
}

// A pipe or a device is read within a byte and a time bound: the reading thread is freed with
// what was read by then, whatever the other end does.
TEST_F(ReadFile, AStreamIsReadWithinItsByteAndTimeBounds) {
    auto bounded = [](std::size_t bytes, std::chrono::milliseconds time, std::size_t keep) {
        ReadFileOptions o = through(keep);
        o.stream_max_bytes = bytes;
        o.stream_time_limit = time;
        return o;
    };
    // A device that never ends stops at the byte bound, keeping the tail.
    auto const zero_started = std::chrono::steady_clock::now();
    auto zeros = read_file("/dev/zero", bounded(4 << 20, std::chrono::seconds(30), 1024));
    ASSERT_TRUE(zeros) << zeros.error().message();
    EXPECT_EQ(*zeros, std::string(1024, '\0'));
    EXPECT_LT(std::chrono::steady_clock::now() - zero_started, std::chrono::seconds(10));

    // A writer that holds the pipe open and writes a little, then nothing: the time bound.
    auto fifo = at("silent");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC); // keeps a writer without blocking
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "started\n", 8), 8);
    auto const started = std::chrono::steady_clock::now();
    auto silent = read_file(fifo, bounded(1 << 20, std::chrono::milliseconds(200), 1024));
    auto const took = std::chrono::steady_clock::now() - started;
    ::close(writer);
    ASSERT_TRUE(silent) << silent.error().message();
    EXPECT_EQ(*silent, "started\n");
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::seconds(5));

    // No writer at all: an empty log by the time bound, not a thread stuck in open.
    auto empty = read_file(fifo, bounded(1 << 20, std::chrono::milliseconds(100), 1024));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, "");

    // A writer that finishes: everything it wrote.
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    auto const streamed = patterned(300'000);
    auto piped = through_fifo(streamed, [&](fs::path const& p) {
        return read_file(p, bounded(1 << 20, std::chrono::seconds(30), 400'000));
    });
    ASSERT_TRUE(piped) << piped.error().message();
    EXPECT_EQ(*piped, streamed);
}

TEST_F(ReadFile, ACallerMayRefuseTheOpenedFile) {
    write_file(at("f"), "content");
    ReadFileOptions o;
    o.refuse = [](int, fs::path const&) { return true; };
    auto refused = read_file(at("f"), o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Refused);
    o.refuse = [](int fd, fs::path const& path) { return fd < 0 || path.filename() != "f"; };
    EXPECT_EQ(read_file(at("f"), o), "content");
}

TEST_F(ReadFile, OwnOnlyRefusesFilesOthersCanChange) {
    write_file(at("shared"), "x");
    auto const own = own_only();
    ASSERT_EQ(::chmod(at("shared").c_str(), 0666), 0);
    auto shared = read_file(at("shared"), own);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(), "writable by other users");
    EXPECT_TRUE(read_file(at("shared"))); // without the option the mode does not matter
    ASSERT_EQ(::chmod(at("shared").c_str(), 0644), 0);
    EXPECT_EQ(read_file(at("shared"), own).value(), "x");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(at("shared").c_str(), 65534, 65534), 0);
        auto foreign = read_file(at("shared"), own);
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().message(), "not owned by the current user");
    }
}

TEST_F(ReadFile, MaxBytesRefusesLongerFilesWhateverTheirSizeClaims) {
    write_file(at("f"), "12345");
    EXPECT_EQ(read_file(at("f"), at_most(5)).value(), "12345");
    auto over = read_file(at("f"), at_most(4));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::TooLarge);
    EXPECT_EQ(over.error().message(), "file too large");
    // /proc files claim a size of 0: the limit holds while reading.
    auto proc = read_file("/proc/self/status", at_most(16));
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().kind, Kind::TooLarge);
}

TEST_F(ReadFile, TailKeepsExactlyTheLastBytes) {
    constexpr std::size_t keep = 1024;
    for (std::size_t size : {0, 1, 1023, 1024, 1025, 20'000, 100'000}) {
        SCOPED_TRACE(size);
        auto content = patterned(size);
        write_file(at("f"), content);
        auto kept = read_file(at("f"), tail(keep));
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, size > keep ? content.substr(size - keep) : content);
    }
    // A pipe is read through; well past twice the tail, the kept bytes are still the last ones.
    auto const streamed = patterned(100'000);
    auto piped = through_fifo(streamed, [&](fs::path const& p) {
        return read_file(p, through(keep));
    });
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, streamed.substr(streamed.size() - keep));
}

// A read that may run on a server thread: from the kernel's caches it gives what the ordinary read
// gives, and where it would have to wait (a FIFO without a writer, pages not in the page cache) it
// says so at once instead.
TEST_F(ReadFile, CachedOnlyAnswersFromTheCachesOrSaysItWouldWait) {
    auto fifo = at("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto piped = read_file(fifo, cached(1024));
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().kind, Kind::WouldWait);
    // Not found, once the directory cache knows it; until then the ordinary read decides.
    auto missing = read_file(at("missing"), cached(1024));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().kind == Kind::NotFound || missing.error().kind == Kind::WouldWait);

    write_file(at("probe"), "probe");
    ASSERT_TRUE(read_file(at("probe")));
    auto probe = read_file(at("probe"), cached(1024));
    if (!probe && probe.error().kind == Kind::WouldWait)
        GTEST_SKIP() << "this kernel or file system answers no read from its caches alone";
    EXPECT_EQ(probe.value(), "probe");

    constexpr std::size_t keep = 1024;
    for (std::size_t size : {0, 1, 1024, 1025, 20'000, 100'000}) {
        SCOPED_TRACE(size);
        auto content = patterned(size);
        write_file(at("f"), content); // just written: its pages are in the cache
        auto kept = read_file(at("f"), cached(keep));
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(*kept, size > keep ? content.substr(size - keep) : content);
    }
    if (!testing::drop_cached_pages(at("f")))
        GTEST_SKIP() << "this file system keeps the file's pages in memory";
    auto dropped = read_file(at("f"), cached(keep));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, Kind::WouldWait);
    EXPECT_EQ(dropped.error().message(), "not in the kernel's caches");
    EXPECT_EQ(read_file(at("f"), through(keep)).value(), patterned(100'000).substr(100'000 - keep));
}

} // namespace
} // namespace orvantel_helper::util

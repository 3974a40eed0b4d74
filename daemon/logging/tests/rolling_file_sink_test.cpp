#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "logging/rolling_file_sink.h"
#include "test_support.h"

namespace wox::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

class RollingFile : public ::testing::Test {
protected:
    // A sink whose lines are exactly the message and a line feed, so sizes are known.
    std::shared_ptr<RollingFileSink> Open(std::uint64_t limit, int archives = kLogArchives) {
        auto opened = RollingFileSink::open(dir_.path(), limit, archives);
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<RollingFileSink>>(opened));
        auto sink = std::get<std::shared_ptr<RollingFileSink>>(opened);
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        return sink;
    }
    static void Write(spdlog::sinks::sink& sink, const std::string& message) {
        sink.log(spdlog::details::log_msg("t", spdlog::level::info, message));
    }
    fs::path Active() const { return RollingFileSink::active_path(dir_.path()); }
    fs::path Archive(int i) const { return RollingFileSink::archive_path(dir_.path(), i); }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename());
        return names;
    }

    TempDir dir_;
};

TEST_F(RollingFile, NamesOfTheActiveFileAndArchives) {
    EXPECT_EQ(Active(), dir_.path() / "woxdaemon.log");
    EXPECT_EQ(Archive(0), dir_.path() / "woxdaemon.0.log");
    EXPECT_EQ(Archive(15), dir_.path() / "woxdaemon.15.log");
}

TEST_F(RollingFile, RollsOnlyAfterARecordTakesTheFilePastTheLimit) {
    auto sink = Open(100);
    Write(*sink, std::string(98, 'a'));  // 99 bytes
    EXPECT_EQ(fs::file_size(Active()), 99u);
    Write(*sink, "");  // exactly the limit: stays
    EXPECT_EQ(fs::file_size(Active()), 100u);
    EXPECT_FALSE(fs::exists(Archive(0)));

    Write(*sink, "b");  // 102 bytes: written, then rolled
    EXPECT_EQ(fs::file_size(Archive(0)), 102u);
    EXPECT_EQ(read_file(Archive(0)), fmt::format("{:a<98}\n\nb\n", ""));
    EXPECT_TRUE(fs::exists(Active()));
    EXPECT_EQ(fs::file_size(Active()), 0u);

    Write(*sink, "next");
    EXPECT_EQ(read_file(Active()), "next\n");
    EXPECT_EQ(Names(), (std::set<std::string>{"woxdaemon.log", "woxdaemon.0.log"}));
}

TEST_F(RollingFile, ARecordLargerThanTheLimitIsKeptWholeInOneArchive) {
    auto sink = Open(10);
    std::string big(50, 'x');
    Write(*sink, big);
    EXPECT_EQ(read_file(Archive(0)), big + "\n");
    EXPECT_EQ(fs::file_size(Active()), 0u);
}

TEST_F(RollingFile, KeepsSixteenArchivesNewestFirstAndDropsTheOldest) {
    auto sink = Open(4);
    // Each record "rNN\n" is 4 bytes; two records make a roll.
    for (int i = 0; i < 40; ++i) Write(*sink, fmt::format("r{:02}", i));
    std::set<std::string> expected{"woxdaemon.log"};
    for (int i = 0; i < 16; ++i) expected.insert(fmt::format("woxdaemon.{}.log", i));
    EXPECT_EQ(Names(), expected);
    // 20 rolls: archive k holds the records of roll 19-k.
    for (int k = 0; k < 16; ++k) {
        int first = 2 * (19 - k);
        EXPECT_EQ(read_file(Archive(k)), fmt::format("r{:02}\nr{:02}\n", first, first + 1)) << k;
    }
    EXPECT_EQ(fs::file_size(Active()), 0u);
}

TEST_F(RollingFile, AnExistingFileIsAppendedToAndRolledAfterTheNextRecord) {
    std::ofstream(Active()) << std::string(150, 'o');
    auto sink = Open(100);
    EXPECT_EQ(fs::file_size(Active()), 150u);  // not rolled by opening
    Write(*sink, "n");
    EXPECT_EQ(read_file(Archive(0)), fmt::format("{:o<150}n\n", ""));
}

// The real limit, on a sparse file: 10,485,760 bytes stay, one more byte rolls.
TEST_F(RollingFile, TenMebibyteBoundaryWithTheDefaultLimit) {
    ASSERT_EQ(kLogFileLimit, 10'485'760u);
    {
        int fd = ::open(Active().c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kLogFileLimit - 4), 0);
        ::close(fd);
    }
    auto opened = RollingFileSink::open(dir_.path());
    auto sink = std::get<std::shared_ptr<RollingFileSink>>(opened);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    Write(*sink, "abc");
    EXPECT_EQ(fs::file_size(Active()), kLogFileLimit);
    EXPECT_FALSE(fs::exists(Archive(0)));
    Write(*sink, "");
    EXPECT_EQ(fs::file_size(Archive(0)), kLogFileLimit + 1);
    EXPECT_EQ(fs::file_size(Active()), 0u);
}

TEST_F(RollingFile, FilesArePrivateToTheUser) {
    mode_t old_mask = ::umask(0);
    auto sink = Open(4);
    Write(*sink, "abcd");  // rolls
    ::umask(old_mask);
    for (const auto& path : {Active(), Archive(0)}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(RollingFile, WritesWithTheLineFormatByDefault) {
    auto opened = RollingFileSink::open(dir_.path());
    auto sink = std::get<std::shared_ptr<RollingFileSink>>(opened);
    Write(*sink, "hello");
    std::string line = read_file(Active());
    EXPECT_EQ(line.front(), '[');
    EXPECT_TRUE(line.ends_with(" INFO t] hello\n")) << line;
}

TEST_F(RollingFile, OpenFailsWithTheSystemError) {
    struct Case {
        fs::path dir;
        int error;
        const char* text;
    };
    fs::create_directory(dir_.path() / "woxdaemon.log");  // the file's name taken by a directory
    const Case cases[] = {
        {dir_.path() / "missing", ENOENT, "No such file or directory (os error 2)"},
        {dir_.path(), EISDIR, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto opened = RollingFileSink::open(c.dir);
        ASSERT_TRUE(std::holds_alternative<std::error_code>(opened)) << c.dir;
        EXPECT_EQ(std::get<std::error_code>(opened).value(), c.error);
        EXPECT_EQ(os_error_text(std::get<std::error_code>(opened)), c.text);
    }
}

// Records from many threads: each line whole and in exactly one file. The
// limit keeps the number of rolls below the window, so nothing is dropped.
TEST_F(RollingFile, ConcurrentWritersLoseNoLine) {
    auto sink = Open(5000);
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) Write(*sink, fmt::format("thread {} line {:04} {:-<20}", t, i, ""));
        });
    }
    for (auto& thread : threads) thread.join();

    std::multiset<std::string> expected, seen;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) expected.insert(fmt::format("thread {} line {:04} {:-<20}", t, i, ""));
    }
    for (const auto& name : Names()) {
        std::istringstream in(read_file(dir_.path() / name));
        for (std::string line; std::getline(in, line);) seen.insert(line);
    }
    EXPECT_TRUE(fs::exists(Archive(5)));
    EXPECT_FALSE(fs::exists(Archive(15)));
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace wox::log

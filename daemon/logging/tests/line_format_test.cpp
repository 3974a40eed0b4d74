#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <spdlog/details/log_msg.h>

#include "logging/line_format.h"
#include "test_support.h"

namespace wox::log {
namespace {

// Pins the local zone for one test.
class ZoneFixture : public ::testing::Test {
protected:
    void SetZone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

std::string format_line(spdlog::log_clock::time_point time, std::string_view target, spdlog::level::level_enum level,
                        std::string_view message) {
    spdlog::details::log_msg msg(time, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 level, spdlog::string_view_t(message.data(), message.size()));
    LineFormatter formatter;
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    return std::string(out.data(), out.size());
}

// 2021-11-17T09:34:56.789012Z
spdlog::log_clock::time_point example_time() {
    return spdlog::log_clock::time_point(std::chrono::microseconds(1637141696789012LL));
}

using ExactLine = ZoneFixture;

TEST_F(ExactLine, DateLevelModuleAndMessage) {
    struct Case {
        const char* zone;
        spdlog::level::level_enum level;
        const char* target;
        const char* message;
        const char* line;
    };
    const Case cases[] = {
        {"UTC-3", spdlog::level::info, "server", "woxdaemon-server started",
         "[2021-11-17T12:34:56.789012+03:00 INFO server] woxdaemon-server started\n"},
        {"UTC0", spdlog::level::err, "rpc::executor", "x",
         "[2021-11-17T09:34:56.789012+00:00 ERROR rpc::executor] x\n"},
        {"XST+5:30", spdlog::level::warn, "apis::fs_api", "", "[2021-11-17T04:04:56.789012-05:30 WARN apis::fs_api] \n"},
        {"UTC-14", spdlog::level::debug, "watch::watcher", "a\nb",
         "[2021-11-17T23:34:56.789012+14:00 DEBUG watch::watcher] a\nb\n"},
        {"UTC+12", spdlog::level::trace, "logging", "{}", "[2021-11-16T21:34:56.789012-12:00 TRACE logging] {}\n"},
    };
    for (const auto& c : cases) {
        SetZone(c.zone);
        EXPECT_EQ(format_line(example_time(), c.target, c.level, c.message), c.line) << c.zone;
    }
}

TEST_F(ExactLine, FractionKeepsLeadingZerosAndChangesWithinOneSecond) {
    SetZone("UTC0");
    LineFormatter formatter;  // one formatter, so its per-second cache is exercised
    auto line_at = [&](std::int64_t micros) {
        spdlog::details::log_msg msg(spdlog::log_clock::time_point(std::chrono::microseconds(micros)),
                                     spdlog::source_loc{}, "m", spdlog::level::info, "v");
        spdlog::memory_buf_t out;
        formatter.format(msg, out);
        return std::string(out.data(), out.size());
    };
    EXPECT_EQ(line_at(1637141696000005LL), "[2021-11-17T09:34:56.000005+00:00 INFO m] v\n");
    EXPECT_EQ(line_at(1637141696999999LL), "[2021-11-17T09:34:56.999999+00:00 INFO m] v\n");
    EXPECT_EQ(line_at(1637141697000000LL), "[2021-11-17T09:34:57.000000+00:00 INFO m] v\n");
}

TEST(LineFormat, CurrentTimeMatchesTheDatePattern) {
    std::string line = format_line(spdlog::log_clock::now(), "server", spdlog::level::info, "hello");
    static const std::regex pattern(
        R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2} INFO server\] hello\n$)");
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

// The console colours exactly the level name, and only when asked to.
TEST(ConsoleSink, HighlightsOnlyTheLevelName) {
    struct Case {
        spdlog::color_mode mode;
        spdlog::level::level_enum level;
        const char* expected_middle;
    };
    const Case cases[] = {
        {spdlog::color_mode::always, spdlog::level::err, "\x1b[31m\x1b[1mERROR\x1b[m"},
        {spdlog::color_mode::always, spdlog::level::info, "\x1b[32mINFO\x1b[m"},
        {spdlog::color_mode::never, spdlog::level::warn, "WARN"},
        // Not a terminal.
        {spdlog::color_mode::automatic, spdlog::level::debug, "DEBUG"},
    };
    for (const auto& c : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        auto sink = make_console_sink(file, c.mode);
        spdlog::details::log_msg msg(example_time(), spdlog::source_loc{}, "server", c.level, "text");
        sink->log(msg);
        std::rewind(file);
        char buffer[256] = {};
        std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        std::string out(buffer, n);
        ASSERT_GE(out.size(), 34u);
        EXPECT_EQ(out.substr(34), std::string(c.expected_middle) + " server] text\n") << out;
    }
}

}  // namespace
}  // namespace wox::log

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "logging/rolling_file_sink.h"
#include "logging/setup.h"
#include "test_support.h"

namespace wox::log {
namespace {

namespace fs = std::filesystem;
using L = Level;
using testing::read_file;
using testing::TempDir;

LoggingConfig build(LogFilter filter, const std::optional<fs::path>& dir) {
    auto built = init_logging(std::move(filter), dir);
    if (auto* error = std::get_if<LoggingError>(&built)) ADD_FAILURE() << error->debug();
    return std::get<LoggingConfig>(std::move(built));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The level names and messages of the lines, in order.
std::vector<std::string> levels_and_messages(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
        auto close = line.find("] ");
        auto space = line.find(' ');
        out.push_back(line.substr(space + 1, line.find(' ', space + 1) - space - 1) + " " + line.substr(close + 2));
    }
    return out;
}

void log_one_of_each() {
    LOG_ERROR("server", "e");
    LOG_WARN("server", "w");
    LOG_INFO("server", "i");
    LOG_DEBUG("server", "d");
    LOG_TRACE("server", "t");
}

class LoggingSetup : public ::testing::Test {
protected:
    void TearDown() override { reset(); }
    TempDir dir_;
};

TEST_F(LoggingSetup, LevelResolutionFollowsTheFilter) {
    struct Case {
        const char* target;
        Level level;
        bool passes;
    };
    auto config = build(LogFilter{L::Warn, {{"rpc", L::Trace}, {"rpc::executor", L::Error}, {"apis::fs_api", L::Info}}},
                        std::nullopt);
    install(config.filter, {});
    const Case with_root[] = {
        {"server", L::Warn, true},          {"server", L::Info, false},       {"rpc", L::Trace, true},
        {"rpc::socket", L::Trace, true},    {"rpc::executor", L::Warn, false}, {"rpc::executor", L::Error, true},
        {"rpcx", L::Debug, false},          {"rpcx", L::Warn, true},          {"apis::fs_api::x", L::Info, true},
        {"apis::fs_api", L::Debug, false},  {"apis", L::Info, false},         {"apis::fs_apix", L::Info, false},
    };
    for (const auto& c : with_root) EXPECT_EQ(enabled(c.target, c.level), c.passes) << c.target;

    // Without a bare level the root is off: only the listed modules log.
    config = build(LogFilter{std::nullopt, {{"rpc", L::Debug}}}, std::nullopt);
    install(config.filter, {});
    const Case without_root[] = {
        {"rpc::socket", L::Debug, true}, {"rpc", L::Trace, false}, {"server", L::Error, false}, {"logging", L::Error, false},
    };
    for (const auto& c : without_root) EXPECT_EQ(enabled(c.target, c.level), c.passes) << c.target;

    config = build(LogFilter{}, std::nullopt);
    install(config.filter, {});
    EXPECT_EQ(max_level(), L::Off);
}

TEST_F(LoggingSetup, WithALogFileTheConsoleShowsOnlyErrors) {
    auto config = build(LogFilter{L::Debug, {}}, dir_.path());
    ASSERT_TRUE(config.has_log_file);
    ASSERT_EQ(config.sinks.size(), 2u);
    EXPECT_NE(std::dynamic_pointer_cast<RollingFileSink>(config.sinks[0]), nullptr);
    install(config.filter, config.sinks);

    ::testing::internal::CaptureStdout();
    log_one_of_each();
    std::string console = ::testing::internal::GetCapturedStdout();
    flush();
    EXPECT_EQ(levels_and_messages(console), (std::vector<std::string>{"ERROR e"}));
    EXPECT_EQ(levels_and_messages(read_file(dir_.path() / "woxdaemon.log")),
              (std::vector<std::string>{"ERROR e", "WARN w", "INFO i", "DEBUG d"}));
}

TEST_F(LoggingSetup, WithoutALogFileTheConsoleShowsEverythingThatPasses) {
    auto config = build(LogFilter{L::Trace, {}}, std::nullopt);
    EXPECT_FALSE(config.has_log_file);
    ASSERT_EQ(config.sinks.size(), 1u);
    install(config.filter, config.sinks);

    ::testing::internal::CaptureStdout();
    log_one_of_each();
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(levels_and_messages(console), (std::vector<std::string>{"ERROR e", "WARN w", "INFO i", "DEBUG d", "TRACE t"}));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(LoggingSetup, TheDefaultFilterLetsOnlyErrorsThrough) {
    auto config = build(default_log_filter(), dir_.path());
    install(config.filter, config.sinks);
    ::testing::internal::CaptureStdout();
    log_one_of_each();
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(levels_and_messages(console), (std::vector<std::string>{"ERROR e"}));
    EXPECT_EQ(levels_and_messages(read_file(dir_.path() / "woxdaemon.log")), (std::vector<std::string>{"ERROR e"}));
}

TEST_F(LoggingSetup, LinesInTheFileHaveTheLineFormat) {
    auto config = build(LogFilter{L::Info, {}}, dir_.path());
    install(config.filter, config.sinks);
    LOG_INFO("apis::watch_api", "watching {}", "/tmp");
    static const std::regex pattern(
        R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2} INFO apis::watch_api\] watching /tmp\n$)");
    std::string text = read_file(dir_.path() / "woxdaemon.log");
    EXPECT_TRUE(std::regex_match(text, pattern)) << text;
}

TEST_F(LoggingSetup, AFileThatCannotBeOpenedLeavesTheConsoleAtTrace) {
    fs::create_directory(dir_.path() / "taken");
    fs::create_directory(dir_.path() / "taken" / "woxdaemon.log");
    const std::pair<fs::path, const char*> cases[] = {
        {dir_.path() / "missing", "Failed to create file appender: No such file or directory (os error 2)\n"},
        {dir_.path() / "taken", "Failed to create file appender: Is a directory (os error 21)\n"},
    };
    for (const auto& [dir, message] : cases) {
        ::testing::internal::CaptureStdout();
        auto config = build(LogFilter{L::Info, {}}, dir);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), message);
        EXPECT_FALSE(config.has_log_file);
        ASSERT_EQ(config.sinks.size(), 1u);
        EXPECT_EQ(config.sinks[0]->level(), spdlog::level::trace);
    }
}

TEST_F(LoggingSetup, AnEmptyModuleNameFailsTheConfiguration) {
    ::setenv(kLogFilterVariable, "info,=debug,rpc=trace", 1);
    auto filter = parse_log_filter();
    ::unsetenv(kLogFilterVariable);
    ASSERT_TRUE(filter.has_value());
    auto built = init_logging(std::move(*filter), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<LoggingError>(built));
    const auto& error = std::get<LoggingError>(built);
    EXPECT_EQ(error.kind(), LoggingError::Kind::ConfigError);
    EXPECT_EQ(error.debug(), R"(ConfigError(["invalid logger name \"\": a module name must not be empty"]))");
}

TEST_F(LoggingSetup, InstallsOnlyOnce) {
    auto first = install_logging(build(LogFilter{L::Info, {}}, std::nullopt));
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(max_level(), L::Info);
    auto second = install_logging(build(LogFilter{L::Trace, {}}, std::nullopt));
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(max_level(), L::Info);
}

class LogsDirectory : public ::testing::Test {
protected:
    static mode_t ModeOf(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    fs::path Create(const fs::path& path) {
        auto created = create_logs_directory(path);
        if (auto* error = std::get_if<std::error_code>(&created)) ADD_FAILURE() << path << ": " << error->message();
        return std::get<fs::path>(created);
    }
    void SetUp() override { old_mask_ = ::umask(0); }
    void TearDown() override { ::umask(old_mask_); }

    mode_t old_mask_ = 0;
    TempDir dir_;
};

TEST_F(LogsDirectory, CreatesMissingDirectoriesPrivateAndLeavesExistingOnes) {
    fs::path existing = dir_.path() / "shared";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    fs::path logs = existing / "a" / "b" / "logs";
    fs::path created = Create(logs);
    EXPECT_EQ(created, fs::canonical(logs));
    EXPECT_EQ(ModeOf(existing), 0755u);
    for (const auto& made : {existing / "a", existing / "a" / "b", logs}) EXPECT_EQ(ModeOf(made), 0700u) << made;

    // Again: an existing directory is fine, also written with a trailing separator.
    EXPECT_EQ(Create(logs), fs::canonical(logs));
    EXPECT_EQ(Create(logs.string() + "/"), fs::canonical(logs));
}

TEST_F(LogsDirectory, ResolvesRelativePathsAndLinks) {
    fs::create_directory(dir_.path() / "real");
    fs::create_directory_symlink("real", dir_.path() / "link");
    auto old_cwd = fs::current_path();
    fs::current_path(dir_.path());
    fs::path from_relative = Create("rel/logs");
    fs::path from_link = Create("link/x");
    fs::current_path(old_cwd);
    EXPECT_TRUE(from_relative.is_absolute());
    EXPECT_EQ(from_relative, fs::canonical(dir_.path()) / "rel" / "logs");
    EXPECT_EQ(from_link, fs::canonical(dir_.path()) / "real" / "x");
}

TEST_F(LogsDirectory, RefusesPathsThroughOrOntoRegularFiles) {
    std::ofstream(dir_.path() / "file") << "x";
    for (const auto& path : {dir_.path() / "file", dir_.path() / "file" / "logs", fs::path()}) {
        auto created = create_logs_directory(path);
        EXPECT_TRUE(std::holds_alternative<std::error_code>(created)) << path;
    }
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "file"));
}

}  // namespace
}  // namespace wox::log

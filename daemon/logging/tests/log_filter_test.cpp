#include <gtest/gtest.h>

#include <cstdlib>

#include "logging/log_filter.h"

namespace wox::log {
namespace {

using L = Level;

TEST(ParseLogLevel, AcceptsTheFiveNamesInAnyCase) {
    const std::pair<const char*, L> cases[] = {
        {"error", L::Error}, {"ERROR", L::Error}, {"warn", L::Warn},   {"Warn", L::Warn},   {"info", L::Info},
        {"iNfO", L::Info},   {"debug", L::Debug}, {"DEBUG", L::Debug}, {"Debug", L::Debug}, {"trace", L::Trace},
        {"TRACE", L::Trace},
    };
    for (const auto& [text, level] : cases) {
        auto parsed = parse_log_level(text);
        ASSERT_TRUE(std::holds_alternative<L>(parsed)) << text;
        EXPECT_EQ(std::get<L>(parsed), level) << text;
    }
}

TEST(ParseLogLevel, RefusesEverythingElseWithTheLowerCasedText) {
    const std::pair<const char*, const char*> cases[] = {
        {"off", "off"},       {"OFF", "off"},         {"", ""},           {" debug", " debug"},
        {"debug ", "debug "}, {"Warning", "warning"}, {"err", "err"},     {"trace\n", "trace\n"},
        {"debug,", "debug,"}, {"D\xC3\x89" "BUG", "d\xC3\x89" "bug"},
    };
    for (const auto& [text, lowered] : cases) {
        auto parsed = parse_log_level(text);
        ASSERT_TRUE(std::holds_alternative<LoggingError>(parsed)) << text;
        EXPECT_EQ(std::get<LoggingError>(parsed), LoggingError::invalid_log_level(lowered)) << text;
    }
}

TEST(ParseLogDirective, SplitsModuleAndLevelAtTheOneEqualsSign) {
    struct Case {
        const char* text;
        std::variant<LogDirective, LoggingError> expected;
    };
    const Case cases[] = {
        {"debug", LogDirective{std::nullopt, L::Debug}},
        {"rpc=trace", LogDirective{"rpc", L::Trace}},
        {"rpc::executor=WARN", LogDirective{"rpc::executor", L::Warn}},
        // The module is taken as written: empty or with blanks.
        {"=debug", LogDirective{"", L::Debug}},
        {" rpc =info", LogDirective{" rpc ", L::Info}},
        {"rpc=", LoggingError::invalid_log_level("")},
        {"rpc= debug", LoggingError::invalid_log_level(" debug")},
        {"rpc=off", LoggingError::invalid_log_level("off")},
        {"", LoggingError::invalid_log_level("")},
        {"=", LoggingError::invalid_log_level("")},
        {"rpc=debug=x", LoggingError::invalid_directive("rpc=debug=x")},
        {"==", LoggingError::invalid_directive("==")},
        {"a=b=c=d", LoggingError::invalid_directive("a=b=c=d")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_log_directive(c.text), c.expected) << c.text;
    }
}

class ParseLogFilter : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv(kLogFilterVariable); }
};

TEST_F(ParseLogFilter, NoneWhenUnsetOrNotUtf8) {
    ::unsetenv(kLogFilterVariable);
    EXPECT_EQ(parse_log_filter(), std::nullopt);
    ::setenv(kLogFilterVariable, "debug,\xff", 1);
    EXPECT_EQ(parse_log_filter(), std::nullopt);
    ::setenv(kLogFilterVariable, "\xC3(", 1);
    EXPECT_EQ(parse_log_filter(), std::nullopt);
}

TEST_F(ParseLogFilter, KeepsTheValidDirectivesInOrder) {
    using Modules = std::map<std::string, L>;
    struct Case {
        const char* value;
        std::optional<L> root;
        Modules modules;
    };
    const Case cases[] = {
        {"debug", L::Debug, {}},
        {"warn,rpc=trace", L::Warn, {{"rpc", L::Trace}}},
        {"DEBUG", L::Debug, {}},
        {"debug,", L::Debug, {}},
        {",info", L::Info, {}},
        {" debug", std::nullopt, {}},
        {"off", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"rpc=debug", std::nullopt, {{"rpc", L::Debug}}},
        {"info,debug", L::Debug, {}},
        {"debug,bogus", L::Debug, {}},
        {"rpc=info,rpc=trace,rpc=off", std::nullopt, {{"rpc", L::Trace}}},
        {"rpc=debug=x,info", L::Info, {}},
        {"rpc=,server=warn", std::nullopt, {{"server", L::Warn}}},
        {"=debug", std::nullopt, {{"", L::Debug}}},
        {"error,apis::fs_api=trace,rpc::socket=info", L::Error,
         {{"apis::fs_api", L::Trace}, {"rpc::socket", L::Info}}},
        {"info,caf\xC3\xA9=debug", L::Info, {{"caf\xC3\xA9", L::Debug}}},
    };
    for (const auto& c : cases) {
        ::setenv(kLogFilterVariable, c.value, 1);
        auto filter = parse_log_filter();
        ASSERT_TRUE(filter.has_value()) << c.value;
        EXPECT_EQ(filter->default_level, c.root) << c.value;
        EXPECT_EQ(filter->module_levels, c.modules) << c.value;
    }
}

TEST(DefaultLogFilter, IsErrorWithoutModules) {
    EXPECT_EQ(default_log_filter(), (LogFilter{L::Error, {}}));
}

TEST(LoggingError, DebugFormIsTheVariantAndItsContent) {
    const std::pair<LoggingError, const char*> cases[] = {
        {LoggingError::invalid_log_level("off"), R"(InvalidLogLevel("off"))"},
        {LoggingError::invalid_log_level(""), R"(InvalidLogLevel(""))"},
        {LoggingError::invalid_directive("rpc=debug=x"), R"(InvalidDirective("rpc=debug=x"))"},
        {LoggingError::invalid_directive("a\"b\\c\nd\te\x01"), R"(InvalidDirective("a\"b\\c\nd\te\u{1}"))"},
        {LoggingError::config_error({}), "ConfigError([])"},
        {LoggingError::config_error({"one", "t\"wo"}), R"(ConfigError(["one", "t\"wo"]))"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.debug(), text);
}

}  // namespace
}  // namespace wox::log

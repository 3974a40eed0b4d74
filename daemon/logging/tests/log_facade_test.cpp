#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "logging/log.h"

namespace {

struct Case {
    const char* target;
    wox::log::Level level;
    bool expected;
};

TEST(LogFacade, LongestWholeComponentPrefixDecides) {
    using L = wox::log::Level;
    wox::log::Filter filter;
    filter.root = L::Warn;
    filter.modules["rpc"] = L::Debug;
    filter.modules["rpc::executor"] = L::Error;
    wox::log::install(filter, {});

    const Case cases[] = {
        {"server", L::Warn, true},         {"server", L::Info, false},
        {"rpc", L::Debug, true},           {"rpc::socket", L::Debug, true},
        {"rpc::socket", L::Trace, false},  {"rpc::executor", L::Warn, false},
        {"rpc::executor", L::Error, true}, {"rpc::executor::x", L::Info, false},
        {"rpcx", L::Info, false},          {"rpcx", L::Warn, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wox::log::enabled(c.target, c.level), c.expected) << c.target << " " << static_cast<int>(c.level);
    }
    wox::log::reset();
}

TEST(LogFacade, ArgumentsAreNotFormattedWhenFiltered) {
    wox::log::reset();
    int formatted = 0;
    auto count = [&] { return ++formatted; };
    LOG_INFO("server", "{}", count());
    EXPECT_EQ(formatted, 0);

    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%n|%v");
    wox::log::install(wox::log::Filter{wox::log::Level::Info, {}}, {sink});
    LOG_INFO("server", "value {}", count());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(out.str(), "server|value 1\n");
    wox::log::reset();
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>

#include "watch/debug_duration.h"

namespace {

TEST(DebugDuration, CompactForm) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0ns"},
        {850, "850ns"},
        {1'000, "1µs"},
        {12'500, "12.5µs"},
        {3'250'000, "3.25ms"},
        {1'500'000'000, "1.5s"},
        {2'000'000'001, "2.000000001s"},
    };
    for (auto [ns, text] : cases) EXPECT_EQ(wox::watch::debug_duration(std::chrono::nanoseconds(ns)), text);
}

}  // namespace

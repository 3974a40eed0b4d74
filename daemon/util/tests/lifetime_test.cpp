#include "util/lifetime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/lifetime_wait.h"
#include "util/race.h"
#include "util/tests/async_support.h"

namespace wox::util {
namespace {

using boost::asio::co_spawn;
using boost::asio::use_future;
using testing::run_on;

// The ways an owner can end a lifetime, each possibly repeated.
struct Ending {
    const char* name;
    void (*end)(std::optional<LifetimeDef>&);
};

const Ending kEndings[] = {
    {"terminate", [](std::optional<LifetimeDef>& d) { d->terminate(); }},
    {"drop", [](std::optional<LifetimeDef>& d) { d.reset(); }},
    {"terminate_twice", [](std::optional<LifetimeDef>& d) { d->terminate(); d->terminate(); }},
    {"terminate_then_drop", [](std::optional<LifetimeDef>& d) { d->terminate(); d.reset(); }},
    {"move_assign_over", [](std::optional<LifetimeDef>& d) { *d = LifetimeDef(); }},
};

class LifetimeEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(LifetimeEnding, WakesWaitersThenRunsEachActionOnceInOrder) {
    Runtime rt(2);
    std::optional<LifetimeDef> def(std::in_place);
    Lifetime handle = def->lifetime();
    auto waiter = co_spawn(rt.context(), terminated(handle), use_future);
    std::vector<std::string> log;
    handle.on_terminate([&, handle] {
        // The flag is set before the actions run.
        log.push_back(handle.is_terminated() ? "first:terminated" : "first:alive");
        // An action may use its own lifetime: a new action runs at once.
        handle.on_terminate([&] { log.push_back("nested"); });
    });
    handle.on_terminate([&] { log.push_back("second"); });
    EXPECT_FALSE(handle.is_terminated());

    GetParam().end(def);

    EXPECT_EQ(log, (std::vector<std::string>{"first:terminated", "nested", "second"}));
    EXPECT_TRUE(handle.is_terminated());
    ASSERT_EQ(waiter.wait_for(testing::kDeadline), std::future_status::ready);
    waiter.get();
    // After the end: actions run before on_terminate returns, waits complete at once.
    bool late = false;
    handle.on_terminate([&] { late = true; });
    EXPECT_TRUE(late);
    run_on(rt, terminated(handle));
    EXPECT_TRUE(is_terminated(std::optional<Lifetime>(handle)));
}

INSTANTIATE_TEST_SUITE_P(Lifetime, LifetimeEnding, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lifetime, DroppingAHandleChangesNothing) {
    Runtime rt(2);
    LifetimeDef def;
    bool ran = false;
    {
        Lifetime a = def.lifetime();
        Lifetime b = a;
        b.on_terminate([&] { ran = true; });
    }
    EXPECT_FALSE(def.is_terminated());
    EXPECT_FALSE(ran);
    auto waiter = co_spawn(rt.context(), terminated(def.lifetime()), use_future);
    EXPECT_EQ(run_on(rt, race(terminated(def.lifetime()), testing::yield_once())).index(), 1u);
    def.terminate();
    EXPECT_TRUE(ran);
    EXPECT_EQ(waiter.wait_for(testing::kDeadline), std::future_status::ready);
}

TEST(Lifetime, AbsentLifetimeNeverEnds) {
    Runtime rt(2);
    EXPECT_FALSE(is_terminated(std::nullopt));
    EXPECT_EQ(run_on(rt, race(terminated(std::nullopt), testing::yield_once())).index(), 1u);
}

TEST(Lifetime, ConcurrentRegistrationsRunExactlyOnce) {
    constexpr int kThreads = 4, kEach = 500;
    LifetimeDef def;
    Lifetime handle = def.lifetime();
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) handle.on_terminate([&] { runs.fetch_add(1); });
        });
    def.terminate();
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), kThreads * kEach);
}

}  // namespace
}  // namespace wox::util

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "util/blocking.h"
#include "util/tests/notify.h"
#include "util/race.h"
#include "util/task.h"
#include "util/tests/async_support.h"

namespace wox::util {
namespace {

using boost::asio::awaitable;
using testing::run_on;

// Sets a flag when the coroutine frame holding it goes away.
struct Cleanup {
    std::atomic<bool>* flag;
    ~Cleanup() { flag->store(true); }
};

awaitable<int> wait_forever(std::shared_ptr<Cleanup>) {
    co_await testing::forever();
    co_return 1;
}

// The flag is set once the coroutine is gone, whether it ever ran or not.
awaitable<int> value_after_forever(std::atomic<bool>* cleaned) {
    return wait_forever(std::shared_ptr<Cleanup>(new Cleanup{cleaned}));
}

awaitable<int> value_now(int v) { co_return v; }

awaitable<int> throws_now() {
    throw std::runtime_error("boom");
    co_return 0;
}

TEST(Race, WinnerIsReturnedAndLoserIsCancelledBeforeTheRaceEnds) {
    Runtime rt(4);
    struct Case {
        bool first_wins;
    };
    for (Case c : {Case{true}, Case{false}}) {
        std::atomic<bool> cleaned{false};
        auto r = run_on(rt, c.first_wins ? race(value_now(7), value_after_forever(&cleaned))
                                         : race(value_after_forever(&cleaned), value_now(7)));
        EXPECT_EQ(r.index(), c.first_wins ? 0u : 1u);
        EXPECT_EQ(c.first_wins ? std::get<0>(r) : std::get<1>(r), 7);
        EXPECT_TRUE(cleaned.load()) << "loser still alive after the race";
    }
}

TEST(Race, WinnersExceptionPropagates) {
    Runtime rt(2);
    std::atomic<bool> cleaned{false};
    EXPECT_THROW(run_on(rt, race(throws_now(), value_after_forever(&cleaned))), std::runtime_error);
    EXPECT_TRUE(cleaned.load());
}

TEST(Race, NeitherBranchIsFavouredWhenBothAreReady) {
    Runtime rt(4);
    int first = 0, second = 0;
    for (int i = 0; i < 200; ++i) (run_on(rt, race(value_now(1), value_now(2))).index() == 0 ? first : second)++;
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
}

TEST(Race, CancellingTheRaceCancelsBothBranches) {
    Runtime rt(2);
    std::atomic<bool> a{false}, b{false};
    auto task = spawn(rt.context().get_executor(), race(value_after_forever(&a), value_after_forever(&b)));
    task.abort();
    auto outcome = run_on(rt, task.join());
    using Outcome = TaskOutcome<std::variant<int, int>>;
    EXPECT_EQ(outcome.kind, Outcome::Kind::aborted);
    EXPECT_TRUE(a.load());
    EXPECT_TRUE(b.load());
}

TEST(Task, OutcomesOfCompletedFailedAndAbortedTasks) {
    Runtime rt(2);
    auto ex = rt.context().get_executor();
    using Kind = TaskOutcome<int>::Kind;

    auto done = spawn(ex, value_now(3));
    auto o = run_on(rt, done.join());
    EXPECT_EQ(o.kind, Kind::completed);
    EXPECT_EQ(o.value, std::optional<int>(3));
    EXPECT_TRUE(done.is_finished());
    done.abort();  // too late: nothing happens

    auto failed = spawn(ex, throws_now());
    EXPECT_EQ(run_on(rt, failed.join()).kind, Kind::failed);

    std::atomic<bool> cleaned{false};
    auto stuck = spawn(ex, value_after_forever(&cleaned));
    stuck.abort();
    stuck.abort();
    EXPECT_EQ(run_on(rt, stuck.join()).kind, Kind::aborted);
    EXPECT_TRUE(cleaned.load());
}

TEST(Task, JoinLosingARaceKeepsTheOutcome) {
    Runtime rt(2);
    std::atomic<bool> cleaned{false};
    auto task = spawn(rt.context().get_executor(), value_after_forever(&cleaned));
    EXPECT_EQ(run_on(rt, race(task.join(), testing::yield_once())).index(), 1u);
    task.abort();
    EXPECT_EQ(run_on(rt, task.join()).kind, TaskOutcome<int>::Kind::aborted);
}

TEST(Task, DetachedTaskKeepsRunning) {
    Runtime rt(2);
    std::atomic<bool> ran{false};
    spawn(rt.context().get_executor(), [](std::atomic<bool>* ran) -> awaitable<void> {
        co_await testing::yield_once();
        ran->store(true);
    }(&ran));
    EXPECT_TRUE(testing::eventually([&] { return ran.load(); }));
}

TEST(SpawnBlocking, RunsOffTheWorkersAndReturnsResultOrException) {
    Runtime rt(2);
    auto [tid, on_worker] = run_on(rt, []() -> awaitable<std::pair<std::thread::id, bool>> {
        co_return co_await spawn_blocking([] { return std::pair{std::this_thread::get_id(), Runtime::current() != nullptr}; });
    }());
    EXPECT_NE(tid, std::this_thread::get_id());
    EXPECT_FALSE(on_worker);
    EXPECT_THROW(run_on(rt, spawn_blocking([]() -> int { throw std::runtime_error("io"); })), std::runtime_error);
    run_on(rt, spawn_blocking([] {}));
}

TEST(SpawnBlocking, PoolGrowsWhileEveryThreadIsBusy) {
    Runtime rt(2);
    constexpr int kJobs = 6;
    std::latch all_running(kJobs);  // only reached if all jobs run at once
    std::vector<std::future<int>> jobs;
    for (int i = 0; i < kJobs; ++i)
        jobs.push_back(boost::asio::co_spawn(rt.context(), spawn_blocking([&all_running, i] {
                                                 all_running.arrive_and_wait();
                                                 return i;
                                             }),
                                             boost::asio::use_future));
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_EQ(jobs[i].wait_for(testing::kDeadline), std::future_status::ready);
        EXPECT_EQ(jobs[i].get(), i);
    }
    EXPECT_GE(rt.blocking_pool().threads(), static_cast<std::size_t>(kJobs));
}

TEST(SpawnBlocking, CancelledWaitResumesAtOnce) {
    Runtime rt(2);
    std::latch release(1);
    std::atomic<bool> finished{false};
    Notify started;
    auto r = run_on(rt, race(spawn_blocking([&] {
                                 started.notify_one();
                                 release.wait();
                                 finished = true;
                             }),
                             started.notified()));
    EXPECT_EQ(r.index(), 1u);
    release.count_down();
    EXPECT_TRUE(testing::eventually([&] { return finished.load(); }));
    EXPECT_TRUE(rt.blocking_pool().shutdown(testing::kDeadline));
}

}  // namespace
}  // namespace wox::util

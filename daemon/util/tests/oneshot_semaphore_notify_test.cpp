#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/tests/notify.h"
#include "util/oneshot.h"
#include "util/race.h"
#include "util/semaphore.h"
#include "util/tests/async_support.h"

namespace wox::util {
namespace {

using boost::asio::awaitable;
using boost::asio::co_spawn;
using boost::asio::use_future;
using testing::run_on;

TEST(Oneshot, DeliversTheValueOrTheSendersDeath) {
    Runtime rt(2);
    {
        auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
        auto waiting = co_spawn(rt.context(), rx.recv(), use_future);
        EXPECT_TRUE(tx.send(std::make_unique<std::string>("value")));
        ASSERT_EQ(waiting.wait_for(testing::kDeadline), std::future_status::ready);
        auto got = waiting.get();
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, "value");
    }
    {
        auto [tx, rx] = oneshot<int>();
        auto waiting = co_spawn(rt.context(), rx.recv(), use_future);
        tx.reset();
        ASSERT_EQ(waiting.wait_for(testing::kDeadline), std::future_status::ready);
        EXPECT_EQ(waiting.get(), std::nullopt);
    }
}

TEST(Oneshot, SenderLearnsThatTheReceiverIsGone) {
    Runtime rt(2);
    auto [tx, rx] = oneshot<int>();
    auto closed = co_spawn(rt.context(), tx.closed(), use_future);
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    ASSERT_EQ(closed.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelledReceiveKeepsTheValue) {
    Runtime rt(2);
    auto [tx, rx] = oneshot<int>();
    auto lost = run_on(rt, race(rx.recv(), testing::yield_once()));
    EXPECT_EQ(lost.index(), 1u);
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(run_on(rt, rx.recv()), std::optional<int>(5));
}

TEST(Semaphore, WaitersAreServedInOrderAndCancelledOnesTakeNothing) {
    Runtime rt(2);
    Semaphore sem(1);
    auto big = co_spawn(rt.context(), sem.acquire(3), use_future);
    ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 1; }));
    // A small request behind a big one waits even though a permit is there.
    EXPECT_FALSE(sem.try_acquire(1));
    auto cancelled = run_on(rt, race(sem.acquire(1), testing::yield_once()));
    EXPECT_EQ(cancelled.index(), 1u);
    sem.release(2);
    ASSERT_EQ(big.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_TRUE(big.get());
    EXPECT_EQ(sem.available(), 0u);
    sem.release(1);
    EXPECT_TRUE(run_on(rt, sem.acquire(1)));
}

TEST(Semaphore, CloseFailsPendingAndLaterAcquires) {
    Runtime rt(2);
    Semaphore sem(0);
    auto pending = co_spawn(rt.context(), sem.acquire(1), use_future);
    sem.close();
    ASSERT_EQ(pending.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    sem.release(5);
    EXPECT_FALSE(run_on(rt, sem.acquire(1)));
    EXPECT_TRUE(sem.is_closed());
}

TEST(Semaphore, PermitsAreConservedUnderContention) {
    Runtime rt(4);
    Semaphore sem(0);
    constexpr int kTakers = 8, kEach = 200;
    std::vector<std::future<void>> takers;
    for (int t = 0; t < kTakers; ++t)
        takers.push_back(co_spawn(
            rt.context(),
            [](Semaphore s) -> awaitable<void> {
                for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await s.acquire());
            }(sem),
            use_future));
    for (int i = 0; i < kTakers * kEach; ++i) sem.release();
    for (auto& f : takers) ASSERT_EQ(f.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_EQ(sem.available(), 0u);
}

TEST(Notify, OneWakeIsStoredWakeAllIsNot) {
    Runtime rt(2);
    Notify n;
    n.notify_one();
    n.notify_one();  // at most one stored wake
    run_on(rt, n.notified());
    EXPECT_EQ(run_on(rt, race(n.notified(), testing::yield_once())).index(), 1u);
    n.notify_waiters();  // nobody waits: nothing is kept
    EXPECT_EQ(run_on(rt, race(n.notified(), testing::yield_once())).index(), 1u);

    auto a = co_spawn(rt.context(), n.notified(), use_future);
    auto b = co_spawn(rt.context(), n.notified(), use_future);
    ASSERT_TRUE(testing::eventually([&] { return n.waiting() == 2; }));
    n.notify_waiters();
    EXPECT_EQ(a.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_EQ(b.wait_for(testing::kDeadline), std::future_status::ready);
}

TEST(Notify, WakeArrivingAtACancelledWaiterIsPassedOn) {
    Runtime rt(4);
    Notify n;
    constexpr int kRounds = 500;
    // Each round: one notify_one raced by a waiter that may lose to a yield;
    // every wake must be seen by someone.
    int seen = run_on(rt, [](Notify n) -> awaitable<int> {
        int seen = 0;
        for (int i = 0; i < kRounds; ++i) {
            n.notify_one();
            auto r = co_await race(n.notified(), testing::yield_once());
            if (r.index() == 0)
                ++seen;
            else {
                co_await n.notified();  // the wake must still be there
                ++seen;
            }
        }
        co_return seen;
    }(n));
    EXPECT_EQ(seen, kRounds);
}

}  // namespace
}  // namespace wox::util

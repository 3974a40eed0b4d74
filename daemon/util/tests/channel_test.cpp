#include "util/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/tests/async_support.h"
#include "util/race.h"
#include "util/semaphore.h"

namespace wox::util {
namespace {

using boost::asio::awaitable;
using testing::run_on;

struct Kind {
    const char* name;
    std::size_t capacity;  // 0: unbounded
};

class ChannelKinds : public ::testing::TestWithParam<Kind> {
protected:
    template <class T>
    std::pair<Sender<T>, Receiver<T>> make() {
        return GetParam().capacity == 0 ? unbounded_channel<T>() : bounded_channel<T>(GetParam().capacity);
    }
    Runtime rt{4};
};

TEST_P(ChannelKinds, BufferedItemsArriveBeforeTheEnd) {
    auto [tx, rx] = make<std::string>();
    auto tx2 = tx;
    ASSERT_EQ(tx.try_send("one"), TrySendResult::sent);
    tx.reset();
    // Only one slot in the smallest channel: the second item waits in a send
    // that completes while the receiver drains.
    auto sent = boost::asio::co_spawn(
        rt.context(),
        [](Sender<std::string> s) -> awaitable<SendResult> { co_return co_await s.send("two"); }(std::move(tx2)),
        boost::asio::use_future);
    auto got = run_on(rt, [](Receiver<std::string>& r) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> items;
        while (auto item = co_await r.recv()) items.push_back(*item);
        co_return items;
    }(rx));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(sent.get(), SendResult::sent);
    EXPECT_TRUE(rx.is_ended());
}

TEST_P(ChannelKinds, SendersLearnThatTheReceiverIsGone) {
    auto [tx, rx] = make<int>();
    auto closed = boost::asio::co_spawn(rt.context(), tx.closed(), boost::asio::use_future);
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    ASSERT_EQ(closed.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(1), TrySendResult::receiver_gone);
    EXPECT_EQ(run_on(rt, tx.send(2)), SendResult::receiver_gone);
}

TEST_P(ChannelKinds, ClosedReceiverDrainsThenEnds) {
    auto [tx, rx] = make<int>();
    ASSERT_EQ(tx.try_send(7), TrySendResult::sent);
    rx.close();
    EXPECT_EQ(tx.try_send(8), TrySendResult::receiver_gone);
    EXPECT_EQ(run_on(rt, rx.recv()), std::optional<int>(7));
    EXPECT_EQ(run_on(rt, rx.recv()), std::nullopt);
}

TEST_P(ChannelKinds, ManyProducersKeepTheirOwnOrder) {
    auto [tx, rx] = make<std::pair<int, int>>();
    constexpr int kProducers = 8, kItems = 500;
    std::vector<std::future<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(boost::asio::co_spawn(
            rt.context(),
            [](Sender<std::pair<int, int>> s, int p) -> awaitable<void> {
                for (int i = 0; i < kItems; ++i) EXPECT_EQ(co_await s.send({p, i}), SendResult::sent);
            }(tx, p),
            boost::asio::use_future));
    }
    tx.reset();
    auto next = run_on(rt, [](Receiver<std::pair<int, int>>& r) -> awaitable<std::vector<int>> {
        std::vector<int> next(kProducers, 0);
        while (auto item = co_await r.recv()) {
            EXPECT_EQ(item->second, next[item->first]);
            next[item->first] = item->second + 1;
        }
        co_return next;
    }(rx));
    EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
    for (auto& f : producers) f.get();
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelKinds,
                         ::testing::Values(Kind{"bounded1", 1}, Kind{"bounded3", 3}, Kind{"unbounded", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedChannel, SendWaitsForRoomAndReceiverGoneWakesIt) {
    Runtime rt(2);
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySendResult::sent);
    EXPECT_EQ(tx.try_send(2), TrySendResult::sent);
    EXPECT_EQ(tx.try_send(3), TrySendResult::full);
    auto blocked = boost::asio::co_spawn(rt.context(), tx.send(4), boost::asio::use_future);
    EXPECT_EQ(run_on(rt, rx.recv()), std::optional<int>(1));
    ASSERT_EQ(blocked.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_EQ(blocked.get(), SendResult::sent);
    auto blocked2 = boost::asio::co_spawn(rt.context(), tx.send(5), boost::asio::use_future);
    rx.reset();
    ASSERT_EQ(blocked2.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_EQ(blocked2.get(), SendResult::receiver_gone);
}

TEST(BoundedChannel, AForcedFinalItemPassesAFullBufferButNotAGoneReceiver) {
    Runtime rt(2);
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_EQ(tx.try_send(1), TrySendResult::sent);
    ASSERT_EQ(tx.try_send(2), TrySendResult::sent);
    EXPECT_EQ(tx.force_send(3), TrySendResult::sent);
    tx.reset();
    for (int expected : {1, 2, 3}) EXPECT_EQ(run_on(rt, rx.recv()), std::optional<int>(expected));
    EXPECT_EQ(run_on(rt, rx.recv()), std::nullopt);

    auto [tx2, rx2] = bounded_channel<int>(1);
    rx2.reset();
    EXPECT_EQ(tx2.force_send(1), TrySendResult::receiver_gone);
}

TEST(BoundedChannel, CancelledSendLeavesRoomForOthers) {
    Runtime rt(2);
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySendResult::sent);
    auto r = run_on(rt, race(tx.send(2), testing::yield_once()));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(run_on(rt, rx.recv()), std::optional<int>(1));
    EXPECT_EQ(tx.try_send(3), TrySendResult::sent);
    EXPECT_EQ(run_on(rt, rx.recv()), std::optional<int>(3));
}

// Every round races a receive against a permit while both are ready or
// become ready; whichever loses must keep its item or permit.
TEST(ChannelRace, LoserOfEitherBranchLosesNothing) {
    Runtime rt(4);
    constexpr int kRounds = 2000;
    auto [tx, rx] = unbounded_channel<int>();
    Semaphore sem(0);
    auto keep_open = tx;  // the end of the channel would win every race
    std::thread feeder([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(tx.try_send(i), TrySendResult::sent);
            sem.release();
        }
    });
    auto [items, permits] = run_on(rt, [](Receiver<int>& rx, Semaphore sem) -> awaitable<std::pair<int, int>> {
        int items = 0, permits = 0, expected = 0;
        for (int i = 0; i < 2 * kRounds; ++i) {
            auto r = co_await race(rx.recv(), sem.acquire());
            if (r.index() == 0) {
                auto item = std::get<0>(r);
                EXPECT_EQ(item, std::optional<int>(expected));
                ++expected;
                ++items;
            } else {
                EXPECT_TRUE(std::get<1>(r));
                ++permits;
            }
        }
        co_return std::pair{items, permits};
    }(rx, sem));
    feeder.join();
    EXPECT_EQ(items, kRounds);
    EXPECT_EQ(permits, kRounds);
    EXPECT_EQ(sem.available(), 0u);
}

}  // namespace
}  // namespace wox::util

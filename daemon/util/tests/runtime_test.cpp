#include "util/runtime.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/channel.h"
#include "util/lane.h"
#include "util/tests/notify.h"
#include "util/semaphore.h"
#include "util/tests/async_support.h"

namespace wox::util {
namespace {

using boost::asio::awaitable;

TEST(Runtime, WritingToAPipeWithoutReaderFailsInsteadOfKillingTheProcess) {
    Runtime rt(1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

struct Flag {
    std::atomic<int>* count;
    ~Flag() { count->fetch_add(1); }
};

// Tasks parked on a primitive when the runtime goes away are dropped with
// it, like tasks parked on a timer; nothing stays alive (checked under ASan).
TEST(Runtime, ShutdownDropsTasksParkedOnPrimitives) {
    std::atomic<int> dropped{0};
    auto [tx, rx] = bounded_channel<int>(1);
    Semaphore sem(0);
    Notify notify;
    {
        Runtime rt(2);
        auto ex = rt.context().get_executor();
        boost::asio::co_spawn(ex, [](std::shared_ptr<Flag>, Receiver<int> rx) -> awaitable<void> {
            co_await rx.recv();
        }(std::shared_ptr<Flag>(new Flag{&dropped}), std::move(rx)), boost::asio::detached);
        boost::asio::co_spawn(ex, [](std::shared_ptr<Flag>, Semaphore s) -> awaitable<void> {
            co_await s.acquire();
        }(std::shared_ptr<Flag>(new Flag{&dropped}), sem), boost::asio::detached);
        boost::asio::co_spawn(ex, [](std::shared_ptr<Flag>, Notify n) -> awaitable<void> {
            co_await n.notified();
        }(std::shared_ptr<Flag>(new Flag{&dropped}), notify), boost::asio::detached);
        ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 1 && notify.waiting() == 1; }));
        rt.shutdown(std::chrono::seconds(1));
    }
    EXPECT_EQ(dropped.load(), 3);
    // The receiver went with its task: senders see that.
    EXPECT_EQ(tx.try_send(1), TrySendResult::receiver_gone);
    EXPECT_EQ(sem.waiting(), 0u);
}

// Parked operations leave the context's list from any place in it (head,
// middle, tail) when they complete; the ones still parked at shutdown are
// dropped. Runtimes made one after another (a new one may take a dead one's
// address) each drop their own, also for operations parked from this thread.
TEST(Runtime, ShutdownDropsExactlyTheOperationsStillParked) {
    for (int round = 0; round < 3; ++round) {
        constexpr int kParked = 6;
        std::vector<Sender<int>> senders;
        std::atomic<int> completed{0};
        std::atomic<int> dropped{0};
        {
            Runtime rt(2);
            auto ex = rt.context().get_executor();
            for (int i = 0; i < kParked; ++i) {
                auto [tx, rx] = bounded_channel<int>(1);
                senders.push_back(std::move(tx));
                // Parked from this thread, completing on the runtime's.
                auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
                shared_rx->recv(boost::asio::bind_executor(
                    ex, [shared_rx, flag = std::shared_ptr<Flag>(new Flag{&dropped}), &completed](
                            boost::system::error_code, std::optional<int>) { completed.fetch_add(1); }));
            }
            for (int i : {0, 2, 5}) ASSERT_EQ(senders[i].try_send(i), TrySendResult::sent);
            ASSERT_TRUE(testing::eventually([&] { return completed.load() == 3; }));
            ASSERT_TRUE(testing::eventually([&] { return dropped.load() == 3; }));
            rt.shutdown(std::chrono::seconds(1));
        }
        EXPECT_EQ(completed.load(), 3);
        EXPECT_EQ(dropped.load(), kParked);
        for (int i : {1, 3, 4}) EXPECT_EQ(senders[i].try_send(i), TrySendResult::receiver_gone);
    }
}

// A connection's lane: one thread for all its handlers, lanes handed out in
// turn, told apart from the shared context; asking after shutdown is harmless.
TEST(Runtime, LanesRunEachOnOneThreadAndAreHandedOutInTurn) {
    Runtime rt(2);
    boost::asio::io_context& first = rt.lane();
    boost::asio::io_context& second = rt.lane();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(&rt.lane(), &first);
    EXPECT_TRUE(is_lane(first.get_executor()));
    EXPECT_FALSE(is_lane(rt.context().get_executor()));
    EXPECT_EQ(serial_executor(first.get_executor()), boost::asio::any_io_executor(first.get_executor()));

    constexpr int kHandlers = 200;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0}, on_lane{0};
    for (int i = 0; i < kHandlers; ++i) {
        boost::asio::post(first, [&] {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            if (Runtime::current_lane() == &first && Runtime::current() == &rt) ++on_lane;
            ++done;
        });
    }
    ASSERT_TRUE(testing::eventually([&] { return done.load() == kHandlers; }));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(on_lane.load(), kHandlers);
    EXPECT_EQ(Runtime::current_lane(), nullptr);

    rt.shutdown(std::chrono::seconds(1));
    boost::asio::io_context& late = rt.lane();
    EXPECT_NE(&late, &first);
}

}  // namespace
}  // namespace wox::util

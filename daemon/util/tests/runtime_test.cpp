#include "util/runtime.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "util/channel.h"
#include "util/notify.h"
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

}  // namespace
}  // namespace wox::util

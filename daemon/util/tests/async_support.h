// Runs coroutines of the tests on a runtime and waits for them with a deadline.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "util/runtime.h"

namespace wox::util::testing {

inline constexpr auto kDeadline = std::chrono::seconds(60);

template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(rt.context(), std::move(work), boost::asio::use_future);
    if (future.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("deadline passed");
    return future.get();
}

// Waits until `ready()` holds, giving up at the deadline.
template <class Pred>
bool eventually(Pred ready) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Never completes by itself; ends only by cancellation.
inline boost::asio::awaitable<void> forever() {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                boost::asio::steady_timer::time_point::max());
    co_await t.async_wait(boost::asio::use_awaitable);
}

// Gives the other tasks a turn.
inline boost::asio::awaitable<void> yield_once() {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point{});
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace wox::util::testing

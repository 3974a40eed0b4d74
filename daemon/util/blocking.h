// The blocking pool: threads for blocking system calls (files, locks, waits
// for children) so they never hold up the network threads. It grows by one
// thread whenever a job arrives and every thread is busy, and idle threads
// leave after a while. spawn_blocking runs a function there and resumes the
// awaiting coroutine on its own executor with the result (or exception).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/waiters.h"

namespace wox::util {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Closes the pool without waiting; running jobs finish on their own.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; false (and the job is dropped) once the pool is closed.
    bool execute(std::function<void()> job);

    // Lets a finished job hand its result over only while the pool is open:
    // after shutdown the executors its receiver lives on may be gone.
    class Gate {
    public:
        bool run_unless_closed(const std::function<void()>& finish) {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            finish();
            return true;
        }
        void close() {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }

    private:
        std::mutex mutex_;
        bool closed_ = false;
    };
    std::shared_ptr<Gate> gate() const;

    // Refuses new jobs, drops queued ones and waits up to `grace` for the
    // running ones. True when every thread has ended.
    bool shutdown(std::chrono::milliseconds grace);

    std::size_t threads() const;

private:
    struct State;
    static void work(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The pool of the runtime whose worker thread calls this, or a process-wide
// pool elsewhere.
BlockingPool& current_blocking_pool();

namespace detail {

template <class R>
struct BlockingOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

template <class R>
struct BlockingOp {
    std::mutex mutex;
    WaitQueue<BlockingOutcome<R>> waiter;
};

}  // namespace detail

// Runs fn() on `pool` and resumes with its result. When the awaiting
// coroutine is cancelled it resumes at once with operation_aborted while fn
// runs to its end and its result is dropped.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(BlockingPool& pool, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F>;
    using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto ex = co_await asio::this_coro::executor;
    auto op = std::make_shared<detail::BlockingOp<V>>();
    // A named initiation: GCC 12 may destroy a temporary inside a co_await
    // expression twice.
    auto initiation = [&pool, op, ex](auto handler, F fn) {
            {
                std::lock_guard lock(op->mutex);
                op->waiter.park(std::move(handler), 0, op->mutex, op, nullptr);
            }
            auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(ex);
            auto job = [gate = pool.gate(), op, work, fn = std::make_shared<F>(std::move(fn))]() mutable {
                detail::BlockingOutcome<V> result;
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*fn)();
                        result.value.emplace();
                    } else {
                        result.value.emplace((*fn)());
                    }
                } catch (...) {
                    result.error = std::current_exception();
                }
                gate->run_unless_closed([&] {
                    std::lock_guard lock(op->mutex);
                    if (!op->waiter.empty()) op->waiter.complete_front(std::move(result));
                });
                work->reset();
            };
            if (!pool.execute(std::move(job))) {
                std::lock_guard lock(op->mutex);
                detail::BlockingOutcome<V> refused;
                refused.error = std::make_exception_ptr(std::runtime_error("blocking pool is shut down"));
                if (!op->waiter.empty()) op->waiter.complete_front(std::move(refused));
            }
        };
    detail::BlockingOutcome<V> outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                      void(detail::error_code, detail::BlockingOutcome<V>)>(
            initiation, asio::use_awaitable, std::move(fn));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// On the blocking pool of the runtime that runs the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
    // The pool is looked up once the coroutine runs, on its worker thread.
    co_return co_await spawn_blocking(current_blocking_pool(), std::move(fn));
}

}  // namespace wox::util

// Tasks on the runtime: spawn runs a coroutine on its own strand (on a lane,
// whose one thread serialises it already, on the lane itself) and returns
// a handle that can abort it (the task stops with operation_aborted at its
// next suspension point) and await its end. Dropping the handle detaches the
// task; it keeps running.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/cancel_guard.h"
#include "util/lane.h"
#include "util/waiters.h"

namespace wox::util {

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// How a task ended.
template <class T>
struct TaskOutcome {
    enum class Kind { completed, aborted, failed };
    Kind kind = Kind::aborted;
    std::optional<TaskValue<T>> value;  // when completed
    std::exception_ptr error;           // when failed
};

namespace detail {

template <class T>
struct TaskState {
    std::mutex mutex;
    bool finished = false;
    bool abort_requested = false;
    std::optional<TaskOutcome<T>> outcome;
    WaitQueue<TaskOutcome<T>> joiners;
    std::shared_ptr<detail::CancelGate> gate;  // used on the strand only
    boost::asio::any_io_executor strand;

    void finish(TaskOutcome<T> result) {
        std::lock_guard lock(mutex);
        finished = true;
        if (!joiners.empty())
            joiners.complete_front(std::move(result));
        else
            outcome = std::move(result);
    }
};

}  // namespace detail

template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Asks the task to stop; safe from any thread, idempotent.
    void abort() const {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished || state_->abort_requested) return;
            state_->abort_requested = true;
        }
        boost::asio::post(state_->strand, [state = state_] {
            state->gate->cancel(boost::asio::cancellation_type::terminal);
        });
    }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Waits for the task's end (one joiner at a time).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto join(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code, TaskOutcome<T>)>(
            [state = state_](auto handler) {
                std::lock_guard lock(state->mutex);
                auto give_back = [raw = state.get()](TaskOutcome<T>&& o) { raw->outcome = std::move(o); };
                if (state->outcome) {
                    TaskOutcome<T> o = std::move(*state->outcome);
                    state->outcome.reset();
                    state->joiners.complete_now(std::move(handler), std::move(o), state->mutex, state, give_back);
                } else {
                    state->joiners.park(std::move(handler), 0, state->mutex, state, give_back);
                }
            },
            token);
    }

private:
    template <class U>
    friend TaskHandle<U> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<U> work);
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto state = std::make_shared<detail::TaskState<T>>();
    state->strand = serial_executor(ex);
    auto outcome_of = [state](std::exception_ptr error) {
        TaskOutcome<T> o;
        bool aborted = false;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& e) {
                std::lock_guard lock(state->mutex);
                aborted = state->abort_requested && e.code() == asio::error::operation_aborted;
            } catch (...) {
            }
        }
        o.kind = !error ? TaskOutcome<T>::Kind::completed
                 : aborted ? TaskOutcome<T>::Kind::aborted
                           : TaskOutcome<T>::Kind::failed;
        if (!aborted) o.error = error;
        return o;
    };
    if constexpr (std::is_void_v<T>) {
        state->gate = std::make_shared<detail::CancelGate>();
        detail::spawn_gated(state->strand, state->gate, std::move(work), [state, outcome_of](std::exception_ptr e) {
                           auto o = outcome_of(e);
                           if (!e) o.value.emplace();
                           state->finish(std::move(o));
                       });
    } else {
        state->gate = std::make_shared<detail::CancelGate>();
        detail::spawn_gated(state->strand, state->gate, std::move(work), [state, outcome_of](std::exception_ptr e, T value) {
                           auto o = outcome_of(e);
                           if (!e) o.value.emplace(std::move(value));
                           state->finish(std::move(o));
                       });
    }
    return TaskHandle<T>(std::move(state));
}

}  // namespace wox::util

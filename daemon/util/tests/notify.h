// A test helper: the daemon itself never waits on it.
// Wakes tasks of the runtime. notify_one wakes the oldest waiter or, when
// nobody waits, lets the next notified() pass at once (at most one such pass
// is kept); notify_waiters wakes everyone waiting now and keeps nothing.
// A cancelled wait consumes nothing. Copies share one notification.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/waiters.h"

namespace wox::util {

class Notify {
public:
    Notify() : state_(std::make_shared<State>()) {}

    void notify_one() {
        std::lock_guard lock(state_->mutex);
        state_->wake_one();
    }

    void notify_waiters() {
        std::lock_guard lock(state_->mutex);
        state_->waiters.complete_all(false);
    }

    // Waits parked now.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

    template <class Token = boost::asio::use_awaitable_t<>>
    auto notified(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code)>(
            [state = state_](auto handler) {
                std::lock_guard lock(state->mutex);
                // A wake from notify_one is passed on when it arrives too late.
                auto give_back = [raw = state.get()](bool&& from_one) {
                    if (from_one) raw->wake_one();
                };
                if (state->stored) {
                    state->stored = false;
                    state->waiters.complete_now(std::move(handler), true, state->mutex, state, give_back);
                } else {
                    state->waiters.park(std::move(handler), 0, state->mutex, state, give_back);
                }
            },
            token);
    }

private:
    struct State {
        std::mutex mutex;
        bool stored = false;
        detail::WaitQueue<bool> waiters;  // result: woken by notify_one

        void wake_one() {
            if (waiters.empty())
                stored = true;
            else
                waiters.complete_front(true);
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace wox::util

// A counting semaphore for tasks of the runtime: acquire waits for permits
// (first come, first served), release adds them, close makes every pending
// and later acquire fail. Acquired permits are used up; give them back with
// release. A cancelled acquire takes nothing. Copies share one semaphore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/waiters.h"

namespace wox::util {

class Semaphore {
public:
    explicit Semaphore(std::size_t permits = 0) : state_(std::make_shared<State>()) { state_->permits = permits; }

    // Completes with true once `n` permits were taken, false when the
    // semaphore is closed.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto acquire(std::uint32_t n = 1, Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code, bool)>(
            [state = state_](auto handler, std::uint32_t n) {
                std::lock_guard lock(state->mutex);
                auto give_back = [raw = state.get()](bool&& taken, std::uint32_t count) {
                    if (taken) raw->add(count);
                };
                if (state->closed) {
                    state->waiters.complete_now(std::move(handler), false, state->mutex, state, nullptr);
                } else if (state->waiters.empty() && state->permits >= n) {
                    state->permits -= n;
                    state->waiters.complete_now(std::move(handler), true, state->mutex, state,
                                                [give_back, n](bool&& t) { give_back(std::move(t), n); });
                } else {
                    state->waiters.park(std::move(handler), n, state->mutex, state,
                                        [give_back, n](bool&& t) { give_back(std::move(t), n); });
                }
            },
            token, n);
    }

    // Takes `n` permits if they are there now and nobody is waiting before us.
    bool try_acquire(std::uint32_t n = 1) {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || !state_->waiters.empty() || state_->permits < n) return false;
        state_->permits -= n;
        return true;
    }

    void release(std::size_t n = 1) {
        std::lock_guard lock(state_->mutex);
        state_->add(n);
    }

    std::size_t available() const {
        std::lock_guard lock(state_->mutex);
        return state_->permits;
    }

    // Acquires waiting now.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.complete_all(false);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    struct State {
        std::mutex mutex;
        std::size_t permits = 0;
        bool closed = false;
        detail::WaitQueue<bool, std::uint32_t> waiters;  // data: permits wanted

        void add(std::size_t n) {
            permits += n;
            if (closed) return;
            waiters.complete_while([this](std::uint32_t wanted) { return permits >= wanted; },
                                   [this](std::uint32_t wanted) {
                                       permits -= wanted;
                                       return true;
                                   });
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace wox::util

// A slot for one value handed from one task to another. The receiver learns
// when the sender was dropped without a value; the sender learns when the
// receiver is gone. Waiting may be cancelled without losing the value.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/waiters.h"

namespace wox::util {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;  // may still send
    bool receiver_alive = true;
    WaitQueue<std::optional<T>> receivers;
    WaitQueue<std::monostate> closed_waiters;
};

}  // namespace detail

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { reset(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Hands the value over and gives up this sender. False (and the value is
    // dropped) when the receiver is gone.
    bool send(T value) {
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        if (!state->receivers.empty())
            state->receivers.complete_front(std::optional<T>(std::move(value)));
        else
            state->value.emplace(std::move(value));
        return true;
    }

    // Drops the sender without a value: the receiver sees nullopt.
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        state->receivers.complete_all(std::nullopt);
    }

    // Completes once the receiver is gone.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto closed(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code)>(
            [state = state_](auto handler) {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive)
                    state->closed_waiters.complete_now(std::move(handler), std::monostate{}, state->mutex, state,
                                                       nullptr);
                else
                    state->closed_waiters.park(std::move(handler), 0, state->mutex, state, nullptr);
            },
            token);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { reset(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        std::optional<T> dropped;
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->value);
        state->closed_waiters.complete_all(std::monostate{});
    }

    // The value, or nullopt when the sender was dropped without one (or the
    // value was already taken).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto recv(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
            [state = state_](auto handler) {
                std::lock_guard lock(state->mutex);
                auto give_back = [raw = state.get()](std::optional<T>&& v) {
                    if (v) raw->value = std::move(v);
                };
                if (state->value) {
                    std::optional<T> v(std::move(state->value));
                    state->value.reset();
                    state->receivers.complete_now(std::move(handler), std::move(v), state->mutex, state, give_back);
                } else if (!state->sender_alive) {
                    state->receivers.complete_now(std::move(handler), std::nullopt, state->mutex, state, nullptr);
                } else {
                    state->receivers.park(std::move(handler), 0, state->mutex, state, give_back);
                }
            },
            token);
    }

    // The value if it has arrived.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        std::optional<T> v(std::move(state_->value));
        state_->value.reset();
        return v;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace wox::util

// Multi-producer, single-consumer queues for tasks of the runtime, bounded
// (send waits for room) or unbounded (send never waits). When every sender is
// gone the receiver gets the buffered items and then the end; when the
// receiver is gone (or closed) every send fails with SendResult::receiver_gone.
// Every waiting operation may be cancelled (for instance as the loser of a
// race) without losing an item. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/waiters.h"

namespace wox::util {

enum class SendResult { sent, receiver_gone };
enum class TrySendResult { sent, full, receiver_gone };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    const std::size_t capacity;  // 0: unbounded
    std::deque<T> buffer;
    std::size_t senders = 0;
    bool receiving = true;  // false once the receiver closed or was dropped
    WaitQueue<std::optional<T>> receivers;
    WaitQueue<SendResult, std::optional<T>> blocked_senders;  // data: the item to queue
    WaitQueue<std::monostate> closed_waiters;

    bool has_room() const { return capacity == 0 || buffer.size() < capacity; }

    // Matches waiting parties after any change; called under the lock.
    void pump() {
        for (;;) {
            while (!receivers.empty() && !buffer.empty()) {
                std::optional<T> item(std::move(buffer.front()));
                buffer.pop_front();
                receivers.complete_front(std::move(item));
            }
            if (blocked_senders.empty() || !has_room()) break;
            while (!blocked_senders.empty() && has_room()) {
                buffer.push_back(std::move(*blocked_senders.front().data));
                blocked_senders.complete_front(SendResult::sent);
            }
        }
        if (!receivers.empty() && buffer.empty() && (senders == 0 || !receiving)) receivers.complete_all(std::nullopt);
    }

    // The receiving side stops: senders fail from now on. Returns the
    // buffered items so they are destroyed outside the lock when dropped.
    std::deque<T> stop_receiving(bool drop_buffer) {
        receiving = false;
        std::deque<T> dropped;
        blocked_senders.complete_while([](const std::optional<T>&) { return true; },
                                       [](const std::optional<T>&) { return SendResult::receiver_gone; });
        closed_waiters.complete_all(std::monostate{});
        if (drop_buffer) dropped.swap(buffer);
        pump();
        return dropped;
    }
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

// A sending end. Copies are further sending ends of the same channel.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Releases this sending end (the receiver sees the end once all are gone).
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0) state->pump();
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Waits for room, then queues the item. On receiver_gone, or when the
    // operation is cancelled while waiting, the item is dropped.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto send(T item, Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code, SendResult)>(
            [state = state_](auto handler, T item) {
                std::lock_guard lock(state->mutex);
                if (!state->receiving) {
                    state->blocked_senders.complete_now(std::move(handler), SendResult::receiver_gone, state->mutex,
                                                        state, nullptr);
                } else if (state->blocked_senders.empty() && state->has_room()) {
                    state->buffer.push_back(std::move(item));
                    state->pump();
                    state->blocked_senders.complete_now(std::move(handler), SendResult::sent, state->mutex, state,
                                                        nullptr);
                } else {
                    state->blocked_senders.park(std::move(handler), std::optional<T>(std::move(item)), state->mutex,
                                                state, nullptr);
                }
            },
            token, std::move(item));
    }

    // Queues the item without waiting; on failure the item is dropped.
    TrySendResult try_send(T item) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiving) return TrySendResult::receiver_gone;
        if (!state_->blocked_senders.empty() || !state_->has_room()) return TrySendResult::full;
        state_->buffer.push_back(std::move(item));
        state_->pump();
        return TrySendResult::sent;
    }

    // Queues the item if there is room now (moving it out); otherwise leaves
    // it as it was, for a send that waits (or reports the receiver gone).
    bool send_now(T& item) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiving || !state_->blocked_senders.empty() || !state_->has_room()) return false;
        state_->buffer.push_back(std::move(item));
        state_->pump();
        return true;
    }

    // Queues the item without waiting, even past the capacity: for the one
    // final item of a stream, which must not be lost to a full buffer. Fails
    // only when the receiver is gone (the item is then dropped).
    TrySendResult force_send(T item) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiving) return TrySendResult::receiver_gone;
        state_->buffer.push_back(std::move(item));
        state_->pump();
        return TrySendResult::sent;
    }

    // Completes once the receiver is gone or closed.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto closed(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code)>(
            [state = state_](auto handler) {
                std::lock_guard lock(state->mutex);
                if (!state->receiving)
                    state->closed_waiters.complete_now(std::move(handler), std::monostate{}, state->mutex, state,
                                                       nullptr);
                else
                    state->closed_waiters.park(std::move(handler), 0, state->mutex, state, nullptr);
            },
            token);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiving;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end; one consumer at a time.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Drops the receiving end and every buffered item; senders fail from now on.
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        std::deque<T> dropped;
        std::lock_guard lock(state->mutex);
        dropped = state->stop_receiving(true);
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Refuses further sends; the items already queued can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->stop_receiving(false);
    }

    // The next item, or nullopt once the channel has ended (every sender gone,
    // or closed) and nothing is left in it.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto recv(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
            [state = state_](auto handler) {
                std::lock_guard lock(state->mutex);
                auto give_back = [raw = state.get()](std::optional<T>&& item) {
                    if (!item) return;
                    raw->buffer.push_front(std::move(*item));
                    raw->pump();
                };
                if (!state->buffer.empty()) {
                    std::optional<T> item(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                    state->pump();
                    state->receivers.complete_now(std::move(handler), std::move(item), state->mutex, state,
                                                  give_back);
                } else if (state->senders == 0 || !state->receiving) {
                    state->receivers.complete_now(std::move(handler), std::nullopt, state->mutex, state, nullptr);
                } else {
                    state->receivers.park(std::move(handler), 0, state->mutex, state, give_back);
                }
            },
            token);
    }

    // An item if one is queued now.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->buffer.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        state_->pump();
        return item;
    }

    // Closes the channel as close() does, from wherever it is called; once the
    // channel is gone it does nothing.
    class Closer {
    public:
        void close() const {
            auto state = state_.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            (void)state->stop_receiving(false);
        }

    private:
        friend class Receiver;
        explicit Closer(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
        std::weak_ptr<detail::ChannelState<T>> state_;
    };
    Closer closer() const { return Closer(state_); }

    // Whether an item is queued now, left in place.
    bool has_queued() const {
        std::lock_guard lock(state_->mutex);
        return !state_->buffer.empty();
    }

    // True once nothing more can arrive: every sender gone (or closed) and empty.
    bool is_ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.empty() && (state_->senders == 0 || !state_->receiving);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel whose sends wait while `capacity` items (at least 1) are queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace wox::util

// A slot for one value handed from one task to another: a channel of one
// item whose sender is used once. The receiver learns when the sender was
// dropped without a value; the sender learns when the receiver is gone.
// Waiting may be cancelled without losing the value.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "util/channel.h"

namespace wox::util {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(tx_); }

    // Hands the value over and gives up this sender. False (and the value is
    // dropped) when the receiver is gone.
    bool send(T value) {
        Sender<T> tx = std::move(tx_);
        return tx.try_send(std::move(value)) == TrySendResult::sent;
    }

    // Drops the sender without a value: the receiver sees nullopt.
    void reset() { tx_.reset(); }

    // Completes once the receiver is gone.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto closed(Token&& token = {}) {
        return tx_.closed(std::forward<Token>(token));
    }

    bool is_closed() const { return tx_.is_closed(); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
    Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;

    explicit operator bool() const noexcept { return static_cast<bool>(rx_); }

    void reset() { rx_.reset(); }

    // The value, or nullopt when the sender was dropped without one (or the
    // value was already taken).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto recv(Token&& token = {}) {
        return rx_.recv(std::forward<Token>(token));
    }

    // The value if it has arrived.
    std::optional<T> try_recv() { return rx_.try_recv(); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
    Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [tx, rx] = bounded_channel<T>(1);
    return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace wox::util

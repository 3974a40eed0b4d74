// Typed channel ends that services take as arguments and return in results:
// Sender<T> pushes items to the peer, Receiver<T> pulls the peer's items,
// Deferred<T> delivers one value later, Socket pairs two byte channels. On
// the wire each is a channel identifier; writing or reading one opens its
// stream through the call serialization context. Local channels hold one
// element, so a producer waits for its consumer (and thus for the peer's
// credit).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/read_rules.h"
#include "rpc/base64.h"
#include "rpc/base64_reader.h"
#include "rpc/context.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/oneshot.h"
#include "util/uid.h"

namespace wox::rpc {

inline constexpr std::size_t kLocalChannelCapacity = 1;
inline constexpr std::size_t kIncomingBufferCapacity = 1024;

// A send into a channel whose receiving side is gone.
struct SendError {
    std::string to_string() const { return "Corresponding receiver is dropped"; }
    std::string debug_text() const { return "SendError"; }
};

// Texts of channel ends written or read outside a call context, or twice.
namespace texts {
inline constexpr const char* kSenderSerialize = "Sender can only be serialized in presense of call context";
inline constexpr const char* kSenderDeserialize = "Sender can only be deserialized in presense of call context";
inline constexpr const char* kReceiverSerialize = "Receiver can only be serialized in presense of call context";
inline constexpr const char* kReceiverDeserialize = "Receiver can only be deserialized in presense of call context";
inline constexpr const char* kDeferredSerialize = "Deferred can only be serialized in presense of call context";
inline constexpr const char* kReceiverTaken =
    "Contents of this receiver was already taken, perhaps it was serialized twice? This is not supported at the moment";
inline constexpr const char* kDeferredTaken =
    "Contents of this deferred was already taken, perhaps it was serialized twice?";
inline constexpr const char* kReceiverBroken =
    "This Receiver is broken. Contents of receiver are moved out on serialization, this is as if ownership of "
    "receiver itself is passed to connection. Cannot be expressed in types because of Serialize signature";
inline constexpr const char* kSuddenDeath = "Sudden death";
}  // namespace texts

template <class T>
using LocalSender = util::Sender<StreamElement<T>>;
template <class T>
using LocalReceiver = util::Receiver<StreamElement<T>>;

namespace detail {

// Reads a stream identifier chosen by the peer.
util::Result<util::Uid> read_channel_id(const Json& value);

// The sink of a stream from the peer whose items read as T.
template <class T>
class ChannelSink final : public IncomingSink {
public:
    explicit ChannelSink(LocalSender<T> buffer) : buffer_(std::move(buffer)) {}

    PutOutcome put(IncomingElement element) override {
        if (auto* failure = std::get_if<FailureInfo>(&element)) {
            // The last element: it must reach the consumer even past a full
            // buffer, or an interrupted stream would look complete.
            (void)buffer_.force_send(StreamElement<T>(std::in_place_index<1>, std::move(*failure)));
            return {PutOutcome::Kind::closed, {}, {}};
        }
        auto [item, endpoints] = with_serialization_context([&] { return apis::read_json<T>(std::get<Json>(element)); });
        if (!item) return {PutOutcome::Kind::unreadable, {}, item.error().message()};
        switch (buffer_.try_send(StreamElement<T>(std::in_place_index<0>, std::move(*item)))) {
            case util::TrySendResult::sent: return {PutOutcome::Kind::delivered, std::move(endpoints), {}};
            case util::TrySendResult::full: return {PutOutcome::Kind::full, {}, {}};
            case util::TrySendResult::receiver_gone: break;
        }
        return {PutOutcome::Kind::closed, {}, {}};
    }

private:
    LocalSender<T> buffer_;
};

// Moves a stream's elements from its incoming buffer to the local channel.
template <class T>
class ChannelPump final : public StreamPump {
public:
    ChannelPump(LocalReceiver<T> buffer, LocalSender<T> local) : buffer_(std::move(buffer)), local_(std::move(local)) {}

    // While the peer is silent the local consumer may go away (its call
    // cancelled): the wait ends then, so the stream closes at once. One
    // watch, set up with the first wait, closes the buffer when that
    // happens, instead of a race per element.
    boost::asio::awaitable<bool> take() override {
        held_ = buffer_.try_recv();
        if (held_) co_return true;
        if (!watching_) {
            watching_ = true;
            auto executor = co_await boost::asio::this_coro::executor;
            local_.closed(boost::asio::bind_executor(
                executor, [closer = buffer_.closer()](boost::system::error_code) { closer.close(); }));
        }
        // Awaited here, not in a coroutine of its own: no frame per element.
        auto receiving = buffer_.recv(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [error, element] = co_await std::move(receiving);
        if (!error) held_ = std::move(element);
        co_return held_.has_value();
    }

    boost::asio::awaitable<Handed> hand_over() override {
        const bool failure = held_->index() == 1;
        StreamElement<T> element = std::move(*held_);
        held_.reset();
        if (local_.send_now(element)) co_return failure ? Handed::failure : Handed::item;
        auto sending = local_.send(std::move(element));
        auto sent = co_await std::move(sending);
        if (failure) co_return Handed::failure;
        co_return sent == util::SendResult::sent ? Handed::item : Handed::receiver_gone;
    }

private:
    LocalReceiver<T> buffer_;
    LocalSender<T> local_;
    std::optional<StreamElement<T>> held_;
    bool watching_ = false;
};

// Registers a stream from the peer that feeds `local`.
template <class T>
bool open_from_remote(const util::Uid& id, LocalSender<T> local) {
    auto [buffer_tx, buffer_rx] = util::bounded_channel<StreamElement<T>>(kIncomingBufferCapacity);
    return register_from_remote(id, std::make_unique<ChannelSink<T>>(std::move(buffer_tx)),
                                std::make_unique<ChannelPump<T>>(std::move(buffer_rx), std::move(local)));
}

// A stream to the peer fed by a local channel.
template <class T>
class ChannelSource final : public OutgoingSource {
public:
    explicit ChannelSource(LocalReceiver<T> rx) : rx_(std::move(rx)) {}

    boost::asio::awaitable<Step> next_step() override {
        auto element = rx_.try_recv();
        if (!element) element = co_await rx_.recv();
        if (!element) co_return StepEnd{};
        if (auto* failure = std::get_if<FailureInfo>(&*element)) co_return StepFailure{std::move(*failure)};
        co_return convert_item(std::get<0>(*element));
    }

private:
    LocalReceiver<T> rx_;
};

// A stream to the peer that carries one deferred value, then ends.
template <class T>
class DeferredSource final : public OutgoingSource {
public:
    explicit DeferredSource(util::OneshotReceiver<T> rx) : rx_(std::move(rx)) {}

    boost::asio::awaitable<Step> next_step() override {
        if (done_) co_return StepEnd{};
        done_ = true;
        auto value = co_await rx_.recv();
        rx_.reset();
        if (!value) co_return StepFailure{FailureInfo::from_request_error(texts::kSuddenDeath)};
        co_return convert_item(*value);
    }

private:
    util::OneshotReceiver<T> rx_;
    bool done_ = false;
};

}  // namespace detail

// The sending end of a channel; copies feed the same channel.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(LocalSender<T> tx) : tx_(std::move(tx)) {}

    // Waits for room, then queues the item; fails with SendError's text when
    // the receiving side is gone (the item is dropped).
    boost::asio::awaitable<util::Status> send(T item) {
        StreamElement<T> element(std::in_place_index<0>, std::move(item));
        // Room now: queued without a round through the executor.
        if (tx_.send_now(element)) co_return util::Status{};
        auto sending = tx_.send(std::move(element));
        auto sent = co_await std::move(sending);
        if (sent == util::SendResult::sent) co_return util::Status{};
        co_return util::Error::msg(SendError{}.to_string());
    }

    // Ends the stream with a failure whose requestError is `text`.
    boost::asio::awaitable<void> fail(std::string text) && {
        LocalSender<T> tx = std::move(tx_);
        auto sending = tx.send(StreamElement<T>(std::in_place_index<1>, FailureInfo::from_request_error(std::move(text))));
        (void)co_await std::move(sending);
    }
    // The error's outermost message only.
    boost::asio::awaitable<void> fail(const util::Error& error) && { return std::move(*this).fail(error.message()); }

    // Ends the stream: normally, or with the error's failure.
    boost::asio::awaitable<void> close(std::optional<util::Error> error = std::nullopt) && {
        if (error) {
            auto failing = std::move(*this).fail(*error);
            co_await std::move(failing);
        } else {
            tx_.reset();
        }
    }

    // Completes once the receiving side is gone.
    boost::asio::awaitable<void> closed() { return tx_.closed(boost::asio::use_awaitable); }
    bool is_closed() const { return tx_.is_closed(); }

    const LocalSender<T>& local() const noexcept { return tx_; }
    explicit operator bool() const noexcept { return static_cast<bool>(tx_); }

private:
    LocalSender<T> tx_;
};

// The receiving end of a channel. Writing it moves its contents to the
// connection; it is then empty.
template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(LocalReceiver<T> rx) : rx_(std::move(rx)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The next item, the terminal failure, or nullopt at the end. A written
    // receiver fails at once, on the calling thread.
    boost::asio::awaitable<std::optional<StreamElement<T>>> recv() {
        if (!rx_) throw Fatal(texts::kReceiverBroken);
        return rx_->recv(boost::asio::use_awaitable);
    }

    // The next element if one is queued now; nullopt when none is (also at
    // the end). Takes no turn of the executor, as recv() does.
    std::optional<StreamElement<T>> try_recv() {
        if (!rx_) throw Fatal(texts::kReceiverBroken);
        return rx_->try_recv();
    }

    // Whether the next element is already queued (it stays there).
    bool has_queued() const {
        if (!rx_) throw Fatal(texts::kReceiverBroken);
        return rx_->has_queued();
    }

    // The receiving end, taken out (for writing); nullopt when already taken.
    std::optional<LocalReceiver<T>> take() const {
        std::optional<LocalReceiver<T>> out = std::move(rx_);
        rx_.reset();
        return out;
    }
    bool is_taken() const noexcept { return !rx_.has_value(); }

private:
    mutable std::optional<LocalReceiver<T>> rx_;
};

// A value that becomes available later; completed through the one-shot
// sender it was made from. Dropping that sender gives "Sudden death".
template <class T>
class Deferred {
public:
    Deferred() = default;
    explicit Deferred(util::OneshotReceiver<T> rx) : rx_(std::move(rx)) {}
    Deferred(Deferred&&) noexcept = default;
    Deferred& operator=(Deferred&&) noexcept = default;

    std::optional<util::OneshotReceiver<T>> take() const {
        std::optional<util::OneshotReceiver<T>> out = std::move(rx_);
        rx_.reset();
        return out;
    }

private:
    mutable std::optional<util::OneshotReceiver<T>> rx_;
};

// A connected pair over a new local channel of capacity 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto [tx, rx] = util::bounded_channel<StreamElement<T>>(kLocalChannelCapacity);
    return {Sender<T>(std::move(tx)), Receiver<T>(std::move(rx))};
}

// A deferred value and the one-shot that completes it.
template <class T>
std::pair<util::OneshotSender<T>, Deferred<T>> deferred() {
    auto [tx, rx] = util::oneshot<T>();
    return {std::move(tx), Deferred<T>(std::move(rx))};
}

// The two byte channels of one TCP connection: through `receiver` the peer
// receives what arrives on the connection, through `sender` it sends what is
// to be written to it. Only ever written.
struct Socket {
    Receiver<Base64> receiver;
    Sender<Base64> sender;
};

// ---------------------------------------------------------------- writing

// A Sender written: the peer's items for a fresh identifier feed this channel.
template <class T>
void to_json(Json& j, const Sender<T>& sender) {
    util::Uid id = util::Uid::generate();
    if (!detail::open_from_remote<T>(id, sender.local())) throw WriteError(texts::kSenderSerialize);
    j = id.as_str();
}

// A Receiver written: its contents are streamed to the peer.
template <class T>
void to_json(Json& j, const Receiver<T>& receiver) {
    util::Uid id = util::Uid::generate();
    auto rx = receiver.take();
    if (!rx) throw WriteError(texts::kReceiverTaken);
    if (!register_to_remote(id, std::make_unique<detail::ChannelSource<T>>(std::move(*rx))))
        throw WriteError(texts::kReceiverSerialize);
    j = id.as_str();
}

// A Deferred written: its value goes to the peer as a stream of one item.
template <class T>
void to_json(Json& j, const Deferred<T>& value) {
    util::Uid id = util::Uid::generate();
    auto rx = value.take();
    if (!rx) throw WriteError(texts::kDeferredTaken);
    Json written = id.as_str();
    if (!register_to_remote(id, std::make_unique<detail::DeferredSource<T>>(std::move(*rx))))
        throw WriteError(texts::kDeferredSerialize);
    j = std::move(written);
}

void to_json(Json& j, const Socket& socket);

}  // namespace wox::rpc

// ---------------------------------------------------------------- reading

namespace wox::apis {

// A Sender argument: the daemon streams this channel's items to the peer.
template <class T>
struct JsonReader<rpc::Sender<T>> {
    static Result<rpc::Sender<T>> read(const Json& value) {
        auto id = rpc::detail::read_channel_id(value);
        if (!id) return std::move(id).error();
        auto [tx, rx] = util::bounded_channel<rpc::StreamElement<T>>(rpc::kLocalChannelCapacity);
        if (!rpc::register_to_remote(*id, std::make_unique<rpc::detail::ChannelSource<T>>(std::move(rx))))
            return Error::msg(rpc::texts::kSenderDeserialize);
        return rpc::Sender<T>(std::move(tx));
    }
};

// A Receiver argument: the peer's items arrive on this channel.
template <class T>
struct JsonReader<rpc::Receiver<T>> {
    static Result<rpc::Receiver<T>> read(const Json& value) {
        auto id = rpc::detail::read_channel_id(value);
        if (!id) return std::move(id).error();
        auto [tx, rx] = util::bounded_channel<rpc::StreamElement<T>>(rpc::kLocalChannelCapacity);
        if (!rpc::detail::open_from_remote<T>(*id, std::move(tx))) return Error::msg(rpc::texts::kReceiverDeserialize);
        return rpc::Receiver<T>(std::move(rx));
    }
};

}  // namespace wox::apis

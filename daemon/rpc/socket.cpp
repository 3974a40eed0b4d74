#include "rpc/socket.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "rpc/executor.h"
#include "rpc/frame_reader.h"
#include "logging/log.h"
#include "util/runtime.h"

namespace wox::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr const char* kTarget = "rpc::socket";
// Longer frames show only their first bytes in the ignored-frame line.
constexpr std::size_t kShownBytes = 256;
// Frames of at least this much are a stream's bulk items.
constexpr std::size_t kBulkFrame = 4096;

// The state both socket tasks share; only ever used on the WebSocket's strand,
// except the status, which has its own lock.
struct SocketShared {
    SocketShared(WsStream w, std::string n, util::OneshotSender<SocketStatus> s)
        : ws(std::move(w)), name(std::move(n)), status(std::move(s)) {}

    WsStream ws;
    std::string name;
    std::mutex mutex;
    std::optional<util::OneshotSender<SocketStatus>> status;

    // The first task to end reports; the other goes on until it ends itself.
    void report(SocketStatus s) {
        std::optional<util::OneshotSender<SocketStatus>> tx;
        {
            std::lock_guard lock(mutex);
            if (!status) return;
            tx = std::move(status);
            status.reset();
        }
        LOG_TRACE(kTarget, "[{}] Socket status changed to {}", name, s.debug_text());
        (void)tx->send(std::move(s));
    }
};

std::string error_debug(const boost::system::error_code& ec) {
    return fmt::format("Error {{ category: \"{}\", code: {}, message: \"{}\" }}", ec.category().name(), ec.value(),
                       ec.message());
}

// "Binary([1, 2, 3])", "Pong([])"
std::string frame_debug(std::string_view kind, std::string_view bytes) {
    std::string out(kind);
    out += "([";
    for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    if (bytes.size() > kShownBytes) out += ", ..";
    out += "])";
    return out;
}

// Takes every message queued when it looks and writes them back to back;
// the WebSocket's stream gathers them into one write to the socket.
asio::awaitable<SocketStatus> socket_sender_loop(std::shared_ptr<SocketShared> shared,
                                                 util::Receiver<TransportMessage> outgoing) {
    shared->ws.text(true);
    std::string text;  // reused while messages keep coming
    for (;;) {
        std::optional<TransportMessage> message = outgoing.try_recv();
        if (!message) {
            std::string().swap(text);  // an idle connection holds no text
            message = co_await outgoing.recv();
        }
        if (!message) {
            LOG_TRACE(kTarget, "[{}] Outgoing rpc stream is closed, closing websocket", shared->name);
            (void)co_await shared->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            co_return SocketStatus{};
        }
        const auto* envelope = std::get_if<Envelope>(&message->value);
        const std::size_t at_least = envelope ? envelope->payload_size_hint() : 0;
        if (!log::enabled(kTarget, log::Level::Trace) && shared->ws.is_open() &&
            gather_frame(shared->ws.next_layer(), *message, at_least)) {
            message.reset();
            continue;
        }
        text.clear();
        if (envelope) text.reserve(at_least + at_least / 16 + 160);
        message->write_json(text);
        message.reset();
        LOG_TRACE(kTarget, "[{}] Sending {}", shared->name, text);
        // An open WebSocket's text frame, the same bytes its writer would
        // send, goes straight into the gathered bytes: no operation and no
        // turn of the executor per message.
        if (shared->ws.is_open() && shared->ws.next_layer().append_now(text_frame_head(text.size()), text)) continue;
        auto [ec, n] = co_await shared->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return SocketStatus{SocketStatus::Kind::SocketFailed, error_debug(ec)};
    }
}

// One text message from the peer: logged, read and queued while there is
// room. Returns the message when it must wait for room.
std::optional<TransportMessage> take_text(const std::string& name, std::string_view text,
                                          util::Sender<TransportMessage>& incoming) {
    LOG_TRACE(kTarget, "[{}] Received {}", name, text);
    auto message = TransportMessage::from_frame(text);
    if (!message) {
        LOG_ERROR(kTarget, "Deserialization error:\n response: {},\n error: {}", text, message.error().message());
        return std::nullopt;
    }
    // Frames that come in a burst go on without waiting, while there is room.
    TransportMessage received = std::move(message).value();
    if (incoming.send_now(received)) return std::nullopt;
    return received;
}

// Whole text frames are read straight from the received bytes (as many as
// are there, without an operation each); every other frame, and every
// failure of the socket, is read by the WebSocket, one message at a time.
asio::awaitable<SocketStatus> socket_receiver_loop(std::shared_ptr<SocketShared> shared,
                                                   util::Sender<TransportMessage> incoming) {
    const std::string& name = shared->name;
    shared->ws.control_callback([&name](websocket::frame_type kind, beast::string_view payload) {
        switch (kind) {
            case websocket::frame_type::ping: LOG_TRACE(kTarget, "[{}] Received Ping", name); break;
            case websocket::frame_type::close: LOG_DEBUG(kTarget, "[{}] Received CloseFrame", name); break;
            case websocket::frame_type::pong:
                LOG_WARN(kTarget, "[{}] Ignoring received {}", name, frame_debug("Pong", payload));
                break;
        }
    });
    GatheringStream& stream = shared->ws.next_layer();
    const std::uint64_t max_payload = shared->ws.read_message_max() ? shared->ws.read_message_max() : UINT64_MAX;
    beast::flat_buffer buffer;
    for (;;) {
        std::optional<TransportMessage> waiting;
        if (shared->ws.is_open() && stream.frames_ready()) {
            const TextFrame frame = read_text_frame(stream.received(), stream.received_size(), kReadAhead, max_payload);
            if (frame.kind == TextFrame::Kind::More) {
                co_await stream.async_receive(asio::use_awaitable);
                continue;
            }
            if (frame.kind == TextFrame::Kind::Text) {
                waiting = take_text(name, frame.text, incoming);
                stream.take(frame.size);
                if (!waiting) continue;
            }
        }
        if (!waiting) {
            auto [ec, size] = co_await shared->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec == websocket::error::closed) co_return SocketStatus{SocketStatus::Kind::SocketClosed, {}};
            if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
                LOG_TRACE(kTarget, "[{}] Socket is closed by other side, receiver job shut down", name);
                co_return SocketStatus{SocketStatus::Kind::SocketClosed, {}};
            }
            if (ec) {
                LOG_ERROR(kTarget, "[{}] Websocket error {}", name, ec.message());
                co_return SocketStatus{SocketStatus::Kind::SocketFailed, error_debug(ec)};
            }
            std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (!shared->ws.got_text()) {
                LOG_WARN(kTarget, "[{}] Ignoring received {}", name, frame_debug("Binary", text));
            } else {
                waiting = take_text(name, text, incoming);
            }
            // Such messages are rare: the buffer does not stay.
            buffer.clear();
            buffer.shrink_to_fit();
            if (!waiting) continue;
        }
        auto sending = incoming.send(std::move(*waiting));
        if (co_await std::move(sending) == util::SendResult::receiver_gone) {
            LOG_TRACE(kTarget, "Receiver has abandoned this socket, breaking the receiver loop");
            co_return SocketStatus{};
        }
    }
}

}  // namespace

// No text of its own and no operation per message.
bool gather_frame(GatheringStream& stream, const TransportMessage& message, std::size_t at_least) {
    std::string* out = stream.gather_buffer(at_least + sizeof(FrameHead::bytes));
    if (!out) return false;
    const std::size_t at = out->size();
    const std::size_t guess = text_frame_head(at_least).size;
    const std::size_t frame = guess + at_least + at_least / 16 + 160;
    // A stream's chunks fill the buffer up to a flush: it grows once to that
    // size, not by doublings that each copy what was gathered so far.
    if (at + frame > out->capacity() && at_least >= kBulkFrame)
        out->reserve(std::max(at + frame, kGatherEnough + frame));
    else
        out->reserve(at + frame);
    out->append(guess, '\0');
    message.write_json(*out);
    if (out->size() >= kGatherLimit) {
        out->resize(at);
        return false;
    }
    const FrameHead head = text_frame_head(out->size() - at - guess);
    out->replace(at, guess, head.bytes, head.size);
    stream.appended();
    return true;
}

namespace {

WsStream configured(WsStream ws) {
    ws.set_option(websocket::permessage_deflate{});  // disabled by default; kept off
    // Each message leaves as one frame, not in write-buffer-sized pieces.
    ws.auto_fragment(false);
    return ws;
}

}  // namespace

WsStream prepare_websocket(asio::ip::tcp::socket socket) {
    socket.set_option(asio::ip::tcp::no_delay(true));
    // A socket on a lane has its one thread already; elsewhere it gets a strand.
    if (auto* lane = util::Runtime::current_lane();
        lane && &asio::query(socket.get_executor(), asio::execution::context) == lane)
        return configured(WsStream(std::move(socket)));
    auto protocol = socket.local_endpoint().protocol();
    asio::ip::tcp::socket on_strand(asio::make_strand(socket.get_executor()), protocol, socket.release());
    return configured(WsStream(std::move(on_strand)));
}

SocketEnds start_socket(WsStream ws, std::string name) {
    auto [out_tx, out_rx] = util::bounded_channel<TransportMessage>(kSocketQueueCapacity);
    auto [in_tx, in_rx] = util::bounded_channel<TransportMessage>(kSocketQueueCapacity);
    auto [status_tx, status_rx] = util::oneshot<SocketStatus>();
    auto shared = std::make_shared<SocketShared>(std::move(ws), std::move(name), std::move(status_tx));
    auto strand = shared->ws.get_executor();
    auto report = [shared](std::exception_ptr error, SocketStatus status) {
        shared->report(error ? SocketStatus{} : std::move(status));
    };
    shared->ws.next_layer().frames_begin();
    asio::co_spawn(strand, socket_sender_loop(shared, std::move(out_rx)), report);
    asio::co_spawn(strand, socket_receiver_loop(shared, std::move(in_tx)), report);
    return SocketEnds{std::move(out_tx), std::move(in_rx), std::move(status_rx)};
}

}  // namespace wox::rpc

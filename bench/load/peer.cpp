#include "peer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "rpc/base64.h"

namespace woxbench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kPayloadKey = "\"payload\":\"";
constexpr std::string_view kDataHead = "{\"type\":\"stream_data\",\"streamId\":\"";
constexpr std::string_view kSuccessHead = "{\"type\":\"success\",\"value\":\"";

// Unescapes the JSON string that starts at `text` (just after its opening
// quote) into `out`. Only the escapes the daemon writes into a payload of
// stream chunks are taken here; anything else gives false, and the frame is
// read by the JSON library instead.
bool unescape_payload(std::string_view text, std::string& out) {
    out.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    const char* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
    while (quote) {
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', quote - p));
        if (!slash) {
            out.append(p, quote);
            return true;
        }
        out.append(p, slash);
        if (slash + 1 >= end) return false;
        switch (slash[1]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            default: return false;
        }
        p = slash + 2;
        if (quote < p) quote = static_cast<const char*>(std::memchr(p, '"', end - p));
    }
    return false;
}

Incoming::Kind kind_of(std::string_view type) {
    if (type == "call_result") return Incoming::Kind::CallResult;
    if (type == "call_failure") return Incoming::Kind::CallFailure;
    if (type == "stream_data") return Incoming::Kind::StreamData;
    if (type == "stream_closed") return Incoming::Kind::StreamClosed;
    if (type == "stream_next") return Incoming::Kind::StreamNext;
    return Incoming::Kind::Other;
}

// Blocking operations never run the context, so every peer shares one: a
// context per peer would cost descriptors, and a thousand peers are made.
asio::io_context& shared_context() {
    static asio::io_context context;
    return context;
}

// Reads the daemon's frames straight from the socket in large reads: a
// WebSocket library reading frame by frame would make the client, not the
// daemon, the limit of a transfer. Frames from a server are never masked.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buffer_(1 << 20) {}

    // The next text message, valid until the next call; pings are answered
    // through `pong`.
    template <class Pong>
    std::string_view next_text(Pong&& pong) {
        message_.clear();
        for (;;) {
            need(2);
            const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
            const bool fin = h[0] & 0x80;
            const int opcode = h[0] & 0x0F;
            if (h[1] & 0x80) throw std::runtime_error("the daemon sent a masked frame");
            std::size_t header = 2;
            std::uint64_t length = h[1] & 0x7F;
            if (length == 126) {
                header = 4;
                need(header);
                h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
                length = (std::uint64_t{h[2]} << 8) | h[3];
            } else if (length == 127) {
                header = 10;
                need(header);
                h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | h[i];
            }
            need(header + length);
            std::string_view payload(buffer_.data() + begin_ + header, length);
            begin_ += header + length;
            switch (opcode) {
                case 0x1:
                case 0x0:
                    if (fin && message_.empty() && opcode == 0x1) return payload;
                    message_.append(payload);
                    if (fin) return message_;
                    break;
                case 0x8: throw std::runtime_error("the daemon closed the connection");
                case 0x9: pong(payload); break;
                default: break;  // pong, binary: not expected, skipped
            }
        }
    }

private:
    // At least `n` bytes buffered from begin_ on.
    void need(std::size_t n) {
        if (end_ - begin_ >= n) return;
        if (begin_ + n > buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            if (n > buffer_.size()) buffer_.resize(n);
        }
        while (end_ - begin_ < n) {
            ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error(std::string("reading from the daemon: ") + std::strerror(errno));
            if (got == 0) throw std::runtime_error("the daemon ended the connection");
            end_ += static_cast<std::size_t>(got);
        }
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string message_;
};

}  // namespace

struct Peer::Impl {
    websocket::stream<tcp::socket> ws{shared_context()};
    beast::flat_buffer buffer;
    std::string daemon;
    std::string own;
    std::string head;  // {"type":"envelope",...,"payload":"
    std::string payload;
    std::string frame;
    Incoming in;
    std::unique_ptr<FrameReader> reader;

    // Reads the payload the slow way: the whole frame through the JSON library.
    void read_slowly(std::string_view text) {
        Json envelope = Json::parse(text);
        if (envelope.value("type", "") != "envelope") {
            in.payload = std::move(envelope);
            return;
        }
        in.payload = Json::parse(envelope.at("payload").get<std::string>());
    }

    void fill_from_payload() {
        const Json& p = in.payload;
        in.kind = kind_of(p.value("type", ""));
        if (p.contains("requestId")) in.id = p["requestId"].get<std::string>();
        if (p.contains("streamId")) in.id = p["streamId"].get<std::string>();
        if (in.kind == Incoming::Kind::StreamNext) in.count = p.at("count").get<std::uint32_t>();
    }

    // The fast road: a stream item whose data is a chunk, bare or as success.
    bool scan_chunk() {
        std::string_view p = payload;
        if (p.substr(0, kDataHead.size()) != kDataHead) return false;
        p.remove_prefix(kDataHead.size());
        auto id_end = p.find('"');
        if (id_end == std::string_view::npos) return false;
        std::string_view id = p.substr(0, id_end);
        p.remove_prefix(id_end + 1);
        constexpr std::string_view kData = ",\"data\":";
        if (p.substr(0, kData.size()) != kData) return false;
        p.remove_prefix(kData.size());
        std::string_view tail;
        if (!p.empty() && p.front() == '"') {
            p.remove_prefix(1);
            tail = "\"}";
        } else if (p.substr(0, kSuccessHead.size()) == kSuccessHead) {
            p.remove_prefix(kSuccessHead.size());
            tail = "\"}}";
        } else {
            return false;
        }
        if (p.size() < tail.size() || p.substr(p.size() - tail.size()) != tail) return false;
        std::string_view text = p.substr(0, p.size() - tail.size());
        if (text.find('"') != std::string_view::npos) return false;
        in.kind = Incoming::Kind::StreamData;
        in.id.assign(id);
        in.has_chunk = true;
        in.chunk = text;
        return true;
    }
};

Peer::Peer(std::uint16_t port, std::string daemon_uid, std::string own_uid) : impl_(std::make_unique<Impl>()) {
    impl_->daemon = std::move(daemon_uid);
    impl_->own = std::move(own_uid);
    impl_->head = R"({"type":"envelope","destination":")" + impl_->daemon + R"(","origin":")" + impl_->own +
                  R"(","payload":")";
    auto& ws = impl_->ws;
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    // A daemon that stops answering fails the read instead of hanging the run.
    timeval limit{120, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    websocket::permessage_deflate off;
    off.client_enable = false;
    off.server_enable = false;
    ws.set_option(off);
    ws.auto_fragment(false);
    // Masked messages go out in one write each.
    ws.write_buffer_bytes(256 * 1024);
    ws.read_message_max(64 * 1024 * 1024);
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    impl_->reader = std::make_unique<FrameReader>(ws.next_layer().native_handle());
}

Peer::~Peer() {
    beast::error_code ec;
    impl_->ws.close(websocket::close_code::normal, ec);
    beast::flat_buffer buffer;
    while (!ec) impl_->ws.read(buffer, ec);
}

void Peer::send_text(std::string_view frame) { impl_->ws.write(asio::buffer(frame.data(), frame.size())); }

std::string_view Peer::read_text() {
    return impl_->reader->next_text([&](std::string_view payload) {
        impl_->ws.pong(websocket::ping_data(payload.data(), payload.size()));
    });
}

std::string Peer::envelope(const Json& message) const {
    std::string payload = Json(message.dump()).dump();  // the text as a JSON string
    return impl_->head.substr(0, impl_->head.size() - 1) + payload + "}";
}

void Peer::send_payload(const Json& message) { send_text(envelope(message)); }

void Peer::send_call(std::string_view id, std::string_view service, std::string_view method, Json args) {
    send_payload({{"type", "call"}, {"requestId", id}, {"service", service}, {"method", method}, {"args", std::move(args)}});
}

void Peer::send_next(std::string_view stream, std::uint32_t count) {
    send_payload({{"type", "stream_next"}, {"streamId", stream}, {"count", count}});
}

void Peer::send_closed(std::string_view stream) {
    send_payload({{"type", "stream_closed"}, {"streamId", stream}, {"error", nullptr}});
}

void Peer::send_chunk(std::string_view stream, std::span<const std::uint8_t> bytes) {
    // Identifiers and Base64 need no escapes: only the payload's own quotes do.
    std::string& f = impl_->frame;
    f.assign(impl_->head);
    f += R"({\"type\":\"stream_data\",\"streamId\":\")";
    f += stream;
    f += R"(\",\"data\":\")";
    wox::rpc::append_base64(f, bytes);
    f += R"(\"}"})";
    send_text(f);
}

const Incoming& Peer::next() {
    std::string_view text = read_text();
    Incoming& in = impl_->in;
    in.kind = Incoming::Kind::Other;
    in.id.clear();
    in.has_chunk = false;
    in.chunk = {};
    in.count = 0;
    in.payload = nullptr;
    auto at = text.find(kPayloadKey);
    if (at != std::string_view::npos && unescape_payload(text.substr(at + kPayloadKey.size()), impl_->payload)) {
        if (impl_->scan_chunk()) return in;
        in.payload = Json::parse(impl_->payload);
    } else {
        impl_->read_slowly(text);
    }
    impl_->fill_from_payload();
    return in;
}

}  // namespace woxbench

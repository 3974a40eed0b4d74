// The load client's end of one WebSocket connection to the daemon: TCP_NODELAY,
// no compression, whole messages per frame. Outgoing stream chunks are written
// straight into the envelope text; incoming frames are scanned for the stream
// items that carry bytes, and read as JSON otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace woxbench {

using Json = nlohmann::json;

// One message from the daemon, valid until the next read.
struct Incoming {
    enum class Kind { CallResult, CallFailure, StreamData, StreamClosed, StreamNext, Other };

    Kind kind = Kind::Other;
    std::string id;  // requestId or streamId
    // A stream item that is a Base64 chunk, bare or as a success value: its
    // text, unparsed.
    bool has_chunk = false;
    std::string_view chunk;
    std::uint32_t count = 0;  // StreamNext
    Json payload;             // the whole message, unless it was a chunk
};

class Peer {
public:
    // Connects and completes the opening handshake; throws on failure.
    Peer(std::uint16_t port, std::string daemon_uid, std::string own_uid = "benchpeer");
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // A whole text frame as it is.
    void send_text(std::string_view frame);
    // The next frame's text, valid until the next read.
    std::string_view read_text();

    // An RpcMessage (its JSON text) wrapped in an envelope.
    void send_payload(const Json& message);
    void send_call(std::string_view id, std::string_view service, std::string_view method, Json args);
    void send_next(std::string_view stream, std::uint32_t count);
    void send_closed(std::string_view stream);
    void send_chunk(std::string_view stream, std::span<const std::uint8_t> bytes);

    const Incoming& next();

    // The envelope text for a payload, as send_payload sends it.
    std::string envelope(const Json& message) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace woxbench

// The WebSocket type of a daemon connection. Its executor is the
// connection's lane (or a strand off a lane): the socket's reading and
// writing tasks both run there, so one connection's socket is never touched
// by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/gathering_stream.h"

namespace wox::rpc {

using WsStream = boost::beast::websocket::stream<GatheringStream>;

// The header of an unmasked, unfragmented text frame of `size` bytes: the
// bytes the WebSocket writes before such a message from the server.
struct FrameHead {
    char bytes[10];
    std::size_t size;
    operator std::string_view() const { return {bytes, size}; }
};

inline FrameHead text_frame_head(std::size_t size) {
    FrameHead h{};
    h.bytes[0] = static_cast<char>(0x81);  // FIN, text
    if (size < 126) {
        h.bytes[1] = static_cast<char>(size);
        h.size = 2;
    } else if (size <= 0xFFFF) {
        h.bytes[1] = 126;
        h.bytes[2] = static_cast<char>(size >> 8);
        h.bytes[3] = static_cast<char>(size);
        h.size = 4;
    } else {
        h.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<char>(std::uint64_t{size} >> (56 - 8 * i));
        h.size = 10;
    }
    return h;
}

// Puts an accepted TCP socket (on a strand of its own unless it is on the
// calling lane), with TCP_NODELAY, under
// a WebSocket without compression; the handshake is the caller's.
WsStream prepare_websocket(boost::asio::ip::tcp::socket socket);

}  // namespace wox::rpc

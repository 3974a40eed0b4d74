// The WebSocket type of a daemon connection. Its executor is the
// connection's lane (or a strand off a lane): the socket's reading and
// writing tasks both run there, so one connection's socket is never touched
// by two threads at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rpc/gathering_stream.h"

namespace wox::rpc {

using WsStream = boost::beast::websocket::stream<GatheringStream>;

// Puts an accepted TCP socket (on a strand of its own unless it is on the
// calling lane), with TCP_NODELAY, under
// a WebSocket without compression; the handshake is the caller's.
WsStream prepare_websocket(boost::asio::ip::tcp::socket socket);

}  // namespace wox::rpc

// A client's opening handshake written and read by hand, byte by byte: what
// the server sends after it stays on the socket, untouched, for the test.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace wox::rpc::testing {

// The server's response head; reads give up after 30 s instead of hanging.
inline std::string raw_handshake(boost::asio::ip::tcp::socket& client, boost::system::error_code& ec) {
    timeval tv{30, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(client, boost::asio::buffer(request), ec);
    std::string response;
    while (!ec && (response.size() < 4 || response.compare(response.size() - 4, 4, "\r\n\r\n") != 0)) {
        char c;
        boost::asio::read(client, boost::asio::buffer(&c, 1), ec);
        if (!ec) response += c;
    }
    return response;
}

}  // namespace wox::rpc::testing

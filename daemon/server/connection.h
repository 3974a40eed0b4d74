// One accepted connection: the WebSocket opening handshake under a time
// limit and the request policy of server/handshake_policy.h, then the RPC
// connection until its peer goes away or the server's lifetime ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/lifetime.h"
#include "util/uid.h"

namespace wox::rpc {
class ServiceRegistry;
}

namespace wox::server {

inline constexpr std::chrono::seconds kHandshakeLimit{30};

struct ConnectionSetup {
    std::string name;  // "127.0.0.1:54321 connection"
    util::Lifetime server;
    std::shared_ptr<const rpc::ServiceRegistry> registry;
    util::Uid instance_uid;
    bool exposed = false;
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ConnectionSetup setup);

}  // namespace wox::server

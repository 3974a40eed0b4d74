// The entry point the server calls for each connection, once its WebSocket
// handshake is done: starts the socket tasks and runs the connection's
// executor until the peer goes away or the server's lifetime ends.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/service.h"
#include "rpc/websocket.h"
#include "util/lifetime.h"
#include "util/uid.h"

namespace wox::rpc {

// `name` is the connection's name for the socket's log lines ("{peer}
// connection"); `own` is the daemon's instance Uid. Call and stream tasks run
// on the runtime of the calling thread. An error of the executor ends the
// connection without a log line.
boost::asio::awaitable<void> run_connection(WsStream ws, std::string name,
                                            std::shared_ptr<const ServiceRegistry> services, util::Uid own,
                                            util::Lifetime server);

}  // namespace wox::rpc

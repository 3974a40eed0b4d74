// The RPC engine of one connection: reads the transport messages the socket
// receives, starts a task per call, feeds and closes the peer's streams,
// passes the peer's credit on, and cancels calls on request. Everything it
// and its tasks send goes through the connection's outgoing queue to the
// origin route of the envelope it answers.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/message.h"
#include "rpc/registry.h"
#include "rpc/service.h"
#include "rpc/socket_status.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/oneshot.h"
#include "util/uid.h"

namespace wox::rpc {

inline constexpr std::size_t kSocketQueueCapacity = 1024;

struct ExecutorParts {
    util::Uid own;  // the daemon's instance Uid: origin of every answer
    util::Sender<TransportMessage> outgoing;
    util::Receiver<TransportMessage> incoming;
    util::OneshotReceiver<SocketStatus> status;  // held, never read
    std::shared_ptr<const ServiceRegistry> services;
    boost::asio::any_io_executor tasks;   // where call and stream tasks run (not a strand)
    std::shared_ptr<Registry> registry;   // made here when absent
};

// Runs until the incoming queue ends. Fails when an answer of its own cannot
// be queued because the outgoing queue is closed. When it ends or is dropped,
// every stream of the connection is closed; calls still running finish on
// their own.
boost::asio::awaitable<util::Status> run_executor(ExecutorParts parts);

}  // namespace wox::rpc

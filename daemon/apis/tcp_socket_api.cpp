#include "apis/tcp_socket_api.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/args.h"
#include "apis/task_executor.h"
#include "apis/tcp_byte_streams.h"
#include "logging/log.h"
#include "rpc/channel.h"
#include "util/accept.h"
#include "util/race.h"
#include "util/task.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::apis {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using rpc::Base64;

constexpr const char* kTarget = "apis::tcp_socket_api";
constexpr int kBacklog = 1024;

using Connections = rpc::Sender<rpc::Socket>;

void no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept_one(tcp::acceptor& listener) {
    auto accepting = listener.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [error, socket] = co_await std::move(accepting);
    co_return std::pair{error, std::move(socket)};
}

asio::awaitable<void> client_gone(Connections& connections) {
    auto closing = connections.closed();
    co_await std::move(closing);
}

// Hands one accepted connection to the client and starts its two tasks;
// false when the client's side of `connections` is gone.
asio::awaitable<bool> hand_over(const asio::any_io_executor& executor, Connections& connections, Halves halves) {
    auto [outbound_tx, outbound_rx] = rpc::channel<Base64>();
    auto [inbound_tx, inbound_rx] = rpc::channel<Base64>();
    auto sending = connections.send(rpc::Socket{std::move(outbound_rx), std::move(inbound_tx)});
    auto sent = co_await std::move(sending);
    // The client is gone: the Socket was dropped and the halves close the
    // connection as they go.
    if (!sent) co_return false;
    util::spawn(executor, run_socket_writer(kAcceptedConnectionLogs, std::move(inbound_rx), std::move(halves.write)));
    util::spawn(executor, run_socket_reader(kAcceptedConnectionLogs, std::move(halves.read), std::move(outbound_tx)));
    co_return true;
}

// Serves the listener until the client's side of `connections` is gone;
// the port then stops accepting. Connections handed over go on.
asio::awaitable<void> accept_connections(tcp::acceptor listener, Connections connections) {
    auto executor = listener.get_executor();
    for (;;) {
        auto racing = util::race(accept_one(listener), client_gone(connections));
        auto first = co_await std::move(racing);
        if (first.index() == 1) break;
        auto [error, socket] = std::move(std::get<0>(first));
        if (!error) {
            LOG_TRACE(kTarget, "new tcp socket connection created");
            no_delay(socket);
            auto halves = split_connection(std::move(socket));
            if (halves) {
                auto handing = hand_over(executor, connections, std::move(halves).value());
                if (!co_await std::move(handing)) break;
                continue;
            }
            LOG_WARN(kTarget, "Failed to accept connection: {}", halves.error().message());
            if (halves.error().os_error() != EMFILE && halves.error().os_error() != ENFILE) continue;
        } else {
            LOG_WARN(kTarget, "Failed to accept connection: {}", system_text(error));
            if (!util::out_of_descriptors(error)) continue;
        }
        LOG_DEBUG(kTarget, "Out of descriptors: accepting again in {}ms", util::kAcceptPause.count());
        auto waiting = util::race(util::accept_pause(), client_gone(connections));
        auto waited = co_await std::move(waiting);
        if (waited.index() == 1) break;
    }
}

asio::awaitable<util::Result<std::uint32_t>> accept_method(Connections connections) {
    LOG_TRACE(kTarget, "Creating a tcp socket");
    auto executor = task_executor(co_await asio::this_coro::executor);
    tcp::acceptor listener(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code error;
    listener.open(endpoint.protocol(), error);
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(kBacklog, error);
    if (error) co_return util::Error::sys(error.value());
    auto local = listener.local_endpoint(error);
    if (error) co_return util::Error::sys(error.value());
    util::spawn(executor, accept_connections(std::move(listener), std::move(connections)));
    co_return std::uint32_t{local.port()};
}

asio::awaitable<util::Status> connect_method(std::uint16_t port, rpc::Receiver<Base64> input,
                                             rpc::Sender<Base64> output) {
    auto executor = task_executor(co_await asio::this_coro::executor);
    tcp::socket socket(executor);
    auto connecting = socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                           asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(connecting);
    if (error) co_return util::Error::sys(error.value());
    no_delay(socket);
    if (log::enabled(kTarget, log::Level::Trace)) {
        boost::system::error_code ignored;
        auto local = socket.local_endpoint(ignored);
        auto peer = socket.remote_endpoint(ignored);
        LOG_TRACE(kTarget, "Connected to {}", fmt::format("{}:{} from {}:{}", peer.address().to_string(), peer.port(),
                                                          local.address().to_string(), local.port()));
    }
    auto halves = split_connection(std::move(socket));
    if (!halves) co_return std::move(halves).error();
    util::spawn(executor, run_socket_writer(kConnectedStreamLogs, std::move(input), std::move(halves->write)));
    util::spawn(executor, run_socket_reader(kConnectedStreamLogs, std::move(halves->read), std::move(output)));
    co_return util::Status{};
}

// ---------------------------------------------------------------- argument reading

util::Result<rpc::MethodFuture> start_accept(rpc::MethodCall& call) {
    auto connections = rpc::read_argument<Connections>(call, "connections");
    if (!connections) return std::move(connections).error();
    return rpc::to_method_result(accept_method(std::move(*connections)));
}

util::Result<rpc::MethodFuture> start_connect(rpc::MethodCall& call) {
    auto port = rpc::read_argument<std::int32_t>(call, "port");
    if (!port) return std::move(port).error();
    auto port16 = port_number(*port);
    if (!port16) return std::move(port16).error();
    auto input = rpc::read_argument<rpc::Receiver<Base64>>(call, "input");
    if (!input) return std::move(input).error();
    auto output = rpc::read_argument<rpc::Sender<Base64>>(call, "output");
    if (!output) return std::move(output).error();
    return rpc::to_method_result(connect_method(*port16, std::move(*input), std::move(*output)));
}

// The service holds no state.
const rpc::ServiceMethod<> kMethods[] = {
    {"accept", &start_accept},
    {"connect", &start_connect},
};

}  // namespace

util::Result<rpc::MethodFuture> TCPSocketApi::dispatch(rpc::MethodCall& call) {
    return rpc::dispatch_method(kMethods, call);
}

}  // namespace wox::apis

#include "server/server.h"

#include <cerrno>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "apis/exec_api.h"
#include "apis/fs_api.h"
#include "apis/tcp_socket_api.h"
#include "apis/watch_api.h"
#include "exec/process_launcher.h"
#include "logging/fatal_error.h"
#include "logging/log.h"
#include "rpc/service.h"
#include "server/connection.h"
#include "util/accept.h"
#include "util/lifetime_wait.h"
#include "util/race.h"
#include "util/runtime.h"
#include "util/task.h"
#include "watch/watcher.h"

namespace wox::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kTarget = "server";

struct Server {
    std::optional<util::LifetimeDef> lifetime;
    util::TaskHandle<void> accept_task;
};

std::shared_ptr<rpc::ServiceRegistry> build_services(const ServerOptions& options,
                                                     std::shared_ptr<apis::TempDirs> temp_dirs,
                                                     std::shared_ptr<const exec::ProcessLauncher> launcher,
                                                     std::shared_ptr<watch::Watcher> watcher) {
    auto registry = std::make_shared<rpc::ServiceRegistry>();
    registry->register_service(apis::kFsApiName,
                  std::make_shared<apis::FsApi>(options.instance_uid, std::move(temp_dirs)));
    registry->register_service(apis::kExecApiName, std::make_shared<apis::ExecApi>(std::move(launcher)));
    registry->register_service(apis::kWatchApiName, std::make_shared<apis::WatchApi>(std::move(watcher)));
    registry->register_service(apis::kTcpSocketApiName, std::make_shared<apis::TCPSocketApi>());
    return registry;
}

tcp::acceptor bind_listener(asio::io_context& context, const ServerOptions& options) {
    auto address = options.exposed ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
    tcp::endpoint endpoint(address, options.port);
    tcp::acceptor acceptor(context);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(kListenBacklog, error);
    if (!error) return acceptor;
    auto cause = util::Error::sys(error.value()).context("failed to bind tcp listener");
    log::panic("failed to start server: " + cause.chain_text());
}

// Failures that concern one peer only (it went away before being accepted).
bool peer_gone(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::try_again;
}

// The socket is made on `lane`, where the whole connection then runs.
asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept_one(tcp::acceptor& acceptor,
                                                                             asio::io_context& lane) {
    boost::system::error_code error;
    tcp::socket socket = co_await acceptor.async_accept(lane, asio::redirect_error(asio::use_awaitable, error));
    co_return std::pair{error, std::move(socket)};
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, util::Lifetime lifetime,
                                  std::shared_ptr<const rpc::ServiceRegistry> registry, util::Uid instance_uid,
                                  bool exposed) {
    util::Runtime* runtime = util::Runtime::current();
    for (;;) {
        asio::io_context& lane = runtime->lane();
        auto outcome = co_await util::race(accept_one(*acceptor, lane), util::terminated(lifetime));
        if (outcome.index() == 1) break;
        auto [error, socket] = std::move(std::get<0>(outcome));
        if (error) {
            // Accepting goes on: a failure here must never silently end the service.
            if (peer_gone(error)) {
                LOG_DEBUG(kTarget, "Failed to accept connection: {}", error.message());
                continue;
            }
            LOG_ERROR(kTarget, "Failed to accept connection: {}", error.message());
            if (util::out_of_descriptors(error)) {
                auto waited = co_await util::race(util::accept_pause(), util::terminated(lifetime));
                if (waited.index() == 1) break;
            }
            continue;
        }
        boost::system::error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error);
        std::string peer_text = peer_error ? std::string("(unknown)")
                                           : fmt::format("{}:{}", peer.address().to_string(), peer.port());
        LOG_DEBUG(kTarget, "Accepted connection from {}", peer_text);
        ConnectionSetup setup{fmt::format("{} connection", peer_text), lifetime, registry, instance_uid, exposed};
        // Connection tasks are never awaited.
        (void)util::spawn(lane.get_executor(), serve_connection(std::move(socket), std::move(setup)));
    }
}

asio::awaitable<void> wait_for_termination(std::shared_ptr<util::Receiver<util::TerminationRequest>> termination,
                                           std::shared_ptr<std::promise<void>> asked) {
    // A message or the end of the channel (every listener gone): both mean stop.
    (void)co_await termination->recv();
    asked->set_value();
}

asio::awaitable<void> shutdown_server(std::shared_ptr<Server> server, std::shared_ptr<std::promise<void>> done) {
    LOG_DEBUG(kTarget, "Shutting down server");
    server->lifetime.reset();
    (void)co_await server->accept_task.join();
    LOG_DEBUG(kTarget, "Server is shut down");
    done->set_value();
}

}  // namespace

void run_server(util::Runtime& runtime, const ServerOptions& options, std::shared_ptr<apis::TempDirs> temp_dirs,
                util::Receiver<util::TerminationRequest> termination) {
    auto created = watch::Watcher::create({}, runtime.context().get_executor());
    if (!created) log::panic("Failed to create watcher: " + created.error().chain_text());
    std::shared_ptr<watch::Watcher> watcher = std::move(*created);
    auto launcher = std::make_shared<const exec::ProcessLauncher>();
    std::shared_ptr<const rpc::ServiceRegistry> registry =
        build_services(options, std::move(temp_dirs), launcher, watcher);

    auto acceptor = std::make_shared<tcp::acceptor>(bind_listener(runtime.context(), options));
    auto server = std::make_shared<Server>();
    server->lifetime.emplace();
    server->accept_task =
        util::spawn(runtime.context().get_executor(),
                    accept_loop(std::move(acceptor), server->lifetime->lifetime(), registry, options.instance_uid,
                                options.exposed));

    auto receiver = std::make_shared<util::Receiver<util::TerminationRequest>>(std::move(termination));
    auto asked = std::make_shared<std::promise<void>>();
    auto asked_future = asked->get_future();
    (void)util::spawn(runtime.context().get_executor(), wait_for_termination(receiver, asked));
    asked_future.wait();

    LOG_DEBUG(kTarget, "Terminating daemon services");
    auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    auto done = std::make_shared<std::promise<void>>();
    auto done_future = done->get_future();
    (void)util::spawn(runtime.context().get_executor(), shutdown_server(std::move(server), done));
    if (done_future.wait_until(deadline) == std::future_status::timeout) LOG_ERROR(kTarget, "Shutdown timed out");
}

}  // namespace wox::server

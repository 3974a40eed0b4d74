// Small calls per second through the whole engine: WebSocket frames in, the
// executor, a call task per call, the answer out. Each connection keeps a
// window of calls in flight; all connections run at once.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "rpc/connection.h"
#include "rpc/service.h"
#include "util/lifetime.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace wox;

constexpr int kWindow = 32;

asio::awaitable<util::Result<std::int32_t>> echo(std::int32_t v) { co_return v; }

struct Echo final : rpc::ServiceProvider {
    util::Result<rpc::MethodFuture> dispatch(rpc::MethodCall& call) override {
        auto value = rpc::read_argument<std::int32_t>(call, "value");
        if (!value) return std::move(value).error();
        return rpc::to_method_result(echo(*value));
    }
};

class Server {
public:
    Server() : acceptor_(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        services_->register_service("bench.Echo", std::make_shared<Echo>());
        asio::co_spawn(rt_.context(), accept_loop(), asio::detached);
    }
    ~Server() { lifetime_.terminate(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(rt_.context(), serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        rpc::WsStream ws = rpc::prepare_websocket(std::move(socket));
        auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            auto running = rpc::run_connection(std::move(ws), "bench connection", services_,
                                               util::Uid::parse("daemon").value(), lifetime_.lifetime());
            co_await std::move(running);
        }
    }

    util::Runtime rt_{4};
    tcp::acceptor acceptor_;
    std::shared_ptr<rpc::ServiceRegistry> services_ = std::make_shared<rpc::ServiceRegistry>();
    util::LifetimeDef lifetime_;
};

using ClientWs = websocket::stream<beast::tcp_stream>;

// One connection's share of a batch: a window of calls, then their answers.
asio::awaitable<void> batch(ClientWs& ws, const std::vector<std::string>& frames) {
    ws.text(true);
    for (const auto& f : frames) co_await ws.async_write(asio::buffer(f), asio::use_awaitable);
    beast::flat_buffer buffer;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        buffer.clear();
    }
}

void BM_SmallCalls(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    Server server;
    asio::io_context client_io;
    std::vector<std::unique_ptr<ClientWs>> clients;
    for (int i = 0; i < connections; ++i) {
        auto ws = std::make_unique<ClientWs>(asio::make_strand(client_io));
        beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
        ws->handshake("127.0.0.1", "/");
        clients.push_back(std::move(ws));
    }
    std::vector<std::string> frames;
    for (int i = 0; i < kWindow; ++i) {
        std::string payload = R"({"type":"call","requestId":"req)" + std::to_string(i) +
                              R"(","service":"bench.Echo","method":"echo","args":{"value":)" + std::to_string(i) +
                              "}}";
        rpc::Json envelope = {{"type", "envelope"}, {"destination", "daemon"}, {"origin", "client"}, {"payload", payload}};
        frames.push_back(envelope.dump());
    }
    for (auto _ : state) {
        std::vector<std::future<void>> done;
        for (auto& ws : clients) done.push_back(asio::co_spawn(ws->get_executor(), batch(*ws, frames), asio::use_future));
        client_io.restart();
        client_io.run();
        for (auto& f : done) f.get();
    }
    state.SetItemsProcessed(state.iterations() * connections * kWindow);
    for (auto& ws : clients) {
        beast::error_code ec;
        ws->close(websocket::close_code::normal, ec);
    }
}

BENCHMARK(BM_SmallCalls)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

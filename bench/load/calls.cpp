#include "calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "daemon_process.h"
#include "peer.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace woxbench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One getPlatform call; its latency in microseconds.
float timed_call(Peer& peer, const std::string& id, bool check_answer) {
    const auto sent = Clock::now();
    peer.send_text(peer.envelope({{"type", "call"},
                                  {"requestId", id},
                                  {"service", "orchard.api.ExecApi"},
                                  {"method", "getPlatform"},
                                  {"args", Json::object()}}));
    std::string_view answer = peer.read_text();
    const float us = std::chrono::duration<float, std::micro>(Clock::now() - sent).count();
    if (check_answer &&
        (answer.find("call_result") == std::string_view::npos || answer.find(id) == std::string_view::npos))
        throw std::runtime_error(fmt::format("getPlatform answered {}", answer));
    return us;
}

// Closed loop on `connections` peers: each sends a call, waits for its
// answer, repeats until the time is up.
CallFigures closed_loop(std::uint16_t port, const std::string& instance, int connections, double seconds,
                        bool check_answers) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < connections; ++i) peers.push_back(std::make_unique<Peer>(port, instance));
    std::vector<std::vector<float>> latencies(connections);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::exception_ptr> errors(connections);
    Clock::time_point start, stop;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            try {
                Peer& peer = *peers[i];
                auto& mine = latencies[i];
                mine.reserve(1 << 16);
                ++ready;
                while (!go) std::this_thread::yield();
                for (std::uint64_t n = 0; Clock::now() < stop; ++n)
                    mine.push_back(timed_call(peer, fmt::format("c{}n{}", i, n), check_answers));
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    }
    while (ready < connections) std::this_thread::sleep_for(1ms);
    start = Clock::now();
    stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    std::vector<float> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (all.empty()) throw std::runtime_error("no call was answered");
    std::sort(all.begin(), all.end());
    return {double(all.size()) / elapsed, quantile(all, 0.50), quantile(all, 0.99)};
}

}  // namespace

double quantile(const std::vector<float>& sorted, double q) {
    if (sorted.empty()) return 0;
    return double(sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))]);
}

std::vector<float> calls_until(Peer& peer, const std::atomic<bool>& stop) {
    std::vector<float> latencies;
    latencies.reserve(1 << 16);
    for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n)
        latencies.push_back(timed_call(peer, fmt::format("p{}", n), true));
    return latencies;
}

CallFigures daemon_calls(std::uint16_t port, const std::string& instance, int connections, double seconds) {
    return closed_loop(port, instance, connections, seconds, true);
}

std::string sample_answer(std::uint16_t port, const std::string& instance) {
    Peer peer(port, instance);
    peer.send_call("sample", "orchard.api.ExecApi", "getPlatform", Json::object());
    return std::string(peer.read_text());
}

struct EchoServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::string answer;
    std::vector<std::thread> threads;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.auto_fragment(false);
        auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ws.text(true);
        beast::flat_buffer buffer;
        for (;;) {
            auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (rec) co_return;
            buffer.consume(n);
            auto [wec, m] = co_await ws.async_write(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }
};

EchoServer::EchoServer(std::string answer) : impl_(std::make_unique<Impl>()) {
    impl_->answer = std::move(answer);
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

EchoServer::~EchoServer() {
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
}

std::uint16_t EchoServer::port() const { return impl_->acceptor.local_endpoint().port(); }

CallFigures echo_calls(const EchoServer& server, const std::string& instance, int connections, double seconds) {
    return closed_loop(server.port(), instance, connections, seconds, false);
}

IdleFigures idle_memory(std::uint16_t port, const std::string& instance, int pid, int count) {
    // Settles: two readings in a row that agree, within a deadline.
    auto settled = [pid] {
        std::uint64_t last = resident_kib(pid);
        const auto deadline = Clock::now() + 3s;
        for (;;) {
            std::this_thread::sleep_for(100ms);
            std::uint64_t now = resident_kib(pid);
            if (now == last || Clock::now() > deadline) return now;
            last = now;
        }
    };
    IdleFigures f;
    f.count = count;
    f.before_kib = settled();
    std::vector<std::unique_ptr<Peer>> peers;
    peers.reserve(count);
    for (int i = 0; i < count; ++i) peers.push_back(std::make_unique<Peer>(port, instance));
    f.with_kib = settled();
    return f;
}

}  // namespace woxbench

// An in-test daemon for the services' end-to-end tests: accepts WebSocket
// connections on a loopback port and runs each with the RPC engine over the
// services a test registers before start().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "rpc/connection.h"
#include "rpc/service.h"
#include "util/lifetime.h"
#include "util/runtime.h"
#include "util/uid.h"

namespace wox::apis::test_server {

class EngineTestServer {
    using tcp = boost::asio::ip::tcp;

public:
    // The acceptor lives on a strand, so the accept loop sees its end only
    // after close has returned and the acceptor may be destroyed.
    explicit EngineTestServer(util::Uid instance)
        : own(instance),
          acceptor_(boost::asio::make_strand(rt.context()), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
    ~EngineTestServer() { stop(); }

    rpc::ServiceRegistry& registry() { return *registry_; }

    void start() {
        boost::asio::co_spawn(acceptor_.get_executor(), accept_loop(), boost::asio::detached);
    }

    // Ends every connection and waits for them; later calls do nothing.
    void stop() {
        if (stopped_.exchange(true)) return;
        server_.terminate();
        boost::asio::post(acceptor_.get_executor(), [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(accepting_ended_ && ended_ == started_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(accepting_ended_ && ended_ == started_);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    util::Runtime rt{4};
    const util::Uid own;

private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            // Each connection on a lane, as the daemon runs it.
            auto& lane = rt.lane();
            auto [ec, socket] =
                co_await acceptor_.async_accept(lane, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) break;
            ++started_;
            boost::asio::co_spawn(lane, serve(std::move(socket)), boost::asio::detached);
        }
        accepting_ended_ = true;
    }

    boost::asio::awaitable<void> serve(tcp::socket socket) {
        rpc::WsStream ws = rpc::prepare_websocket(std::move(socket));
        auto [ec] = co_await ws.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) {
            auto running = rpc::run_connection(std::move(ws), "test connection", registry_, own, server_.lifetime());
            co_await std::move(running);
        }
        ++ended_;
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<rpc::ServiceRegistry> registry_ = std::make_shared<rpc::ServiceRegistry>();
    util::LifetimeDef server_;
    std::atomic<int> started_{0};
    std::atomic<int> ended_{0};
    std::atomic<bool> accepting_ended_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace wox::apis::test_server

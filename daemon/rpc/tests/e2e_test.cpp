// The engine end to end: a real WebSocket client against an in-test server
// that hands each handshaken connection to run_connection, with the stub
// services.
#include <sys/socket.h>
#include <sys/time.h>

#include <iostream>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "engine_support.h"
#include "rpc/connection.h"
#include "util/lifetime.h"

namespace wox::rpc::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class TestServer {
public:
    TestServer()
        : acceptor_(asio::make_strand(rt.context()), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        services = stub_services(state, rt.context().get_executor());
        asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    }

    ~TestServer() {
        server_.terminate();
        asio::post(acceptor_.get_executor(), [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        EXPECT_TRUE(eventually([&] { return accepting_ended_ && ended_ == started_; }));
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    util::Runtime rt{4};
    std::shared_ptr<StubState> state = std::make_shared<StubState>();
    std::shared_ptr<ServiceRegistry> services;
    util::Uid own = uid("daemon-instance");

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            ++started_;
            asio::co_spawn(rt.context(), serve(std::move(socket)), asio::detached);
        }
        accepting_ended_ = true;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string name = fmt::format("{}:{} connection", socket.remote_endpoint().address().to_string(),
                                       socket.remote_endpoint().port());
        WsStream ws = prepare_websocket(std::move(socket));
        auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            auto running = run_connection(std::move(ws), std::move(name), services, own, server_.lifetime());
            co_await std::move(running);
        }
        ++ended_;
    }

    tcp::acceptor acceptor_;
    util::LifetimeDef server_;
    std::atomic<int> started_{0};
    std::atomic<int> ended_{0};
    std::atomic<bool> accepting_ended_{false};
};

// A blocking client; every read fails after the deadline instead of hanging.
class Client {
public:
    Client(std::uint16_t port, util::Uid daemon) : daemon_(daemon) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{static_cast<time_t>(kDeadline.count()), 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1", "/");
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
    }

    ~Client() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
        // Drain until the daemon's close frame arrives.
        beast::flat_buffer buffer;
        while (!ec) ws_.read(buffer, ec);
    }

    void text(std::string_view frame) {
        ws_.text(true);
        ws_.write(asio::buffer(frame));
    }
    void binary(std::string_view frame) {
        ws_.binary(true);
        ws_.write(asio::buffer(frame));
    }
    void ping() { ws_.ping({}); }
    void send(RpcMessage message, std::string_view from = "peer") {
        text(make_envelope(uid(from), daemon_, std::move(message)).to_json());
    }

    RpcMessage next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        EXPECT_TRUE(ws_.got_text());
        std::string frame = beast::buffers_to_string(buffer.data());
        auto message = TransportMessage::from_json(frame);
        if (!message) throw std::runtime_error("bad frame " + frame);
        auto& envelope = std::get<Envelope>(message->value);
        EXPECT_EQ(envelope.origin, daemon_);
        auto rpc = std::move(envelope).read_payload();
        if (!rpc) throw std::runtime_error("bad payload " + frame);
        return std::move(rpc).value();
    }

    // The next message of type T for `id`; others are kept.
    template <class T>
    T expect(const util::Uid& id) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (auto* m = std::get_if<T>(&it->value); m && is_for(*m, id)) {
                T out = std::move(*m);
                kept_.erase(it);
                return out;
            }
        for (;;) {
            RpcMessage m = next();
            if (auto* x = std::get_if<T>(&m.value); x && is_for(*x, id)) return std::move(*x);
            kept_.push_back(std::move(m));
        }
    }

    // An echo round trip; the connection still answers.
    void probe(int value) {
        std::string id = "probe" + std::to_string(value);
        send(call(id, "test.Echo", "echo", Json{{"value", value}}));
        EXPECT_EQ(expect<CallResult>(uid(id)).result, Json(value));
    }

    const std::vector<RpcMessage>& kept() const { return kept_; }
    int pongs = 0;

private:
    template <class T>
    static bool is_for(const T& m, const util::Uid& id) {
        if constexpr (requires { m.stream_id; })
            return m.stream_id == id;
        else
            return m.request_id == id;
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    util::Uid daemon_;
    std::vector<RpcMessage> kept_;
};

class EndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::cerr << line << "\n";
    }
    LogCapture logs;
    TestServer server;
};

TEST_F(EndToEnd, ACallIsAnsweredWithItsResult) {
    Client client(server.port(), server.own);
    client.send(call("r1", "test.Echo", "echo", Json{{"value", 41}}));
    EXPECT_EQ(client.next(), RpcMessage(CallResult{uid("r1"), Json(41)}));
}

TEST_F(EndToEnd, FailuresCarryTheirTexts) {
    Client client(server.port(), server.own);
    const std::tuple<const char*, const char*, Json, const char*> cases[] = {
        {"orchard.api.Missing", "x", Json::object(), "No implementation registered for service orchard.api.Missing"},
        {"test.Echo", "nope", Json::object(), "Service test.Echo has not method nope"},
        {"test.Echo", "echo", Json{{"value", true}}, "invalid type: boolean `true`, expected i32"},
    };
    int n = 0;
    for (const auto& [service, method, args, text] : cases) {
        std::string id = "f" + std::to_string(++n);
        client.send(call(id, service, method, args));
        auto failure = client.expect<Failure>(uid(id));
        EXPECT_EQ(failure.error, FailureInfo::from_request_error(text));
    }
}

TEST_F(EndToEnd, ACancelledCallGetsNoAnswer) {
    Client client(server.port(), server.own);
    client.send(call("c1", "test.Echo", "never", Json::object()));
    client.probe(1);
    client.send(Cancel{uid("c1")});
    EXPECT_TRUE(eventually([&] { return server.state->never_dropped->load(); }));
    client.probe(2);
    EXPECT_TRUE(client.kept().empty());
}

TEST_F(EndToEnd, AClosedRouteEndsItsCallsAndStreams) {
    Client client(server.port(), server.own);
    client.send(call("c1", "test.Echo", "never", Json::object()), "route-a");
    client.send(call("s1", "test.Streams", "source", Json{{"count", 10}}), "route-a");
    (void)client.expect<CallResult>(uid("s1"));
    client.text(R"({"type":"closed","address":"route-a"})");
    EXPECT_TRUE(eventually([&] { return server.state->never_dropped->load(); }));
    EXPECT_TRUE(eventually([&] { return server.state->feeders_stopped->load() == 1; }));
    client.probe(1);
    EXPECT_TRUE(client.kept().empty());
}

TEST_F(EndToEnd, MalformedFramesAreSkipped) {
    Client client(server.port(), server.own);
    const std::string envelope_head = R"({"type":"envelope","destination":"daemon-instance","origin":"peer","payload":)";
    const std::string frames[] = {
        "not json",
        "{}",
        R"({"type":"bogus"})",
        envelope_head + R"("not a message"})",
        envelope_head + R"({"type":"call"}})",
        envelope_head + R"("{\"type\":\"stream_next\",\"streamId\":\"x\",\"count\":4294967296}"})",
        envelope_head + R"("{\"type\":\"stream_next\",\"streamId\":\"x\",\"count\":-1}"})",
        envelope_head + R"("{\"type\":\"call_result\",\"requestId\":\"r\",\"result\":1}"})",
    };
    int n = 0;
    for (const auto& frame : frames) {
        client.text(frame);
        client.probe(++n);
    }
    client.binary("\x01\x02");
    client.probe(++n);
    EXPECT_TRUE(client.kept().empty());
    auto lines = logs.lines();
    auto count_prefix = [&](std::string_view prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(count_prefix("error rpc::socket: Deserialization error:\n response: "), 4);
    EXPECT_EQ(count_prefix("error rpc::executor: Failed to deserialize message: "), 3);
    EXPECT_EQ(count_prefix("error rpc::executor: Unsupported RpcMessage: CallResult { request_id: r"), 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("warning rpc::socket: [127.0.0.1:") && l.ends_with(" connection] Ignoring received Binary([1, 2])");
    }));
}

TEST_F(EndToEnd, APingIsAnsweredWithAPong) {
    Client client(server.port(), server.own);
    client.ping();
    client.probe(1);
    EXPECT_EQ(client.pongs, 1);
}

TEST_F(EndToEnd, StreamsFlowBothWaysUnderCredit) {
    Client client(server.port(), server.own);
    const util::Uid in = uid("pin"), out = uid("pout");
    client.send(call("p1", "test.Streams", "pipe", Json{{"input", "pin"}, {"output", "pout"}}));
    EXPECT_EQ(client.expect<StreamNext>(in).count, 100u);
    const int items = 250;  // past two further grants
    for (int i = 0; i < items; ++i) {
        client.send(StreamData{in, Json(i)});
        if (i % 10 == 0) client.send(StreamNext{out, 10});
    }
    client.send(StreamClosed{in, std::nullopt});
    client.send(StreamNext{out, 1});  // for the closing message
    for (int i = 0; i < items; ++i) ASSERT_EQ(client.expect<StreamData>(out).data, Json(i));
    EXPECT_EQ(client.expect<StreamClosed>(out).error, std::nullopt);
    EXPECT_EQ(client.expect<CallResult>(uid("p1")).result, Json(items));
    EXPECT_EQ(client.expect<StreamClosed>(in).error, std::nullopt);
    int grants = 0;
    for (const auto& m : client.kept())
        if (auto* next = std::get_if<StreamNext>(&m.value); next && next->stream_id == in) ++grants;
    EXPECT_EQ(grants, 2);  // after the 91st and the 191st item
}

TEST_F(EndToEnd, ConnectionsAreIndependent) {
    Client a(server.port(), server.own);
    Client b(server.port(), server.own);
    a.send(call("same", "test.Echo", "echo", Json{{"value", 1}}));
    b.send(call("same", "test.Echo", "echo", Json{{"value", 2}}));
    EXPECT_EQ(a.expect<CallResult>(uid("same")).result, Json(1));
    EXPECT_EQ(b.expect<CallResult>(uid("same")).result, Json(2));
}

}  // namespace
}  // namespace wox::rpc::testing

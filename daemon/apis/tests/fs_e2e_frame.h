// The file service end to end: an in-test server that runs each WebSocket
// connection with FsApi registered, and a blocking client that speaks the
// wire's JSON (calls, credit grants, the chunks, ends and failures of its own
// streams, and an abrupt drop of its connection).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "apis/fs_api.h"
#include "apis/protocol_path.h"
#include "rpc/base64.h"
#include "rpc/connection.h"
#include "util/lifetime.h"
#include "util/runtime.h"
#include "engine_test_server.h"

namespace wox::apis::fs_e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr auto kDeadline = std::chrono::seconds(20);
inline const std::string kDaemon = "fs-e2e-daemon";

inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class FsServer : public test_server::EngineTestServer {
public:
    FsServer() : EngineTestServer(util::Uid::parse(kDaemon).value()) {
        registry().register_service(kFsApiName, std::make_shared<FsApi>(own, temp_dirs));
        start();
    }
    ~FsServer() {
        stop();
        temp_dirs->dispose();
    }

    std::shared_ptr<TempDirs> temp_dirs = std::make_shared<TempDirs>();
};

// A blocking client that speaks the wire's JSON; reads fail after the deadline.
class Client {
    using tcp = asio::ip::tcp;
    using WebSocket = beast::websocket::stream<tcp::socket>;

public:
    explicit Client(std::uint16_t port) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{static_cast<time_t>(kDeadline.count()), 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1", "/");
    }
    ~Client() {
        if (!ws_.next_layer().is_open()) return;
        beast::error_code ec;
        ws_.close(beast::websocket::close_code::normal, ec);
        beast::flat_buffer buffer;
        while (!ec) ws_.read(buffer, ec);
    }

    void send(const Json& message) {
        Json envelope{{"type", "envelope"}, {"destination", kDaemon}, {"origin", "peer"}, {"payload", message.dump()}};
        ws_.text(true);
        ws_.write(asio::buffer(envelope.dump()));
    }

    // Ends the connection without a closing handshake, as a client that dies.
    void drop() {
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

    // The next message whose `type` and identifier match; others are kept.
    Json expect(std::string_view type, std::string_view id) {
        return take([&](const Json& m) {
            if (m["type"] != type) return false;
            return m.value("requestId", m.value("streamId", std::string())) == id;
        });
    }

    void start(std::string_view id, std::string_view method, Json args) {
        send({{"type", "call"}, {"requestId", id}, {"service", kFsApiName}, {"method", method}, {"args", args}});
    }

    // The answer to a call: its call_result or call_failure message.
    Json expect_answer(std::string_view id) {
        return take([&](const Json& m) { return m.value("requestId", "") == id; });
    }

    // Calls a method; the call's result, or its failure as {"failure": text}.
    Json call(std::string_view method, Json args = Json::object()) {
        const std::string id = "call" + std::to_string(++calls_);
        start(id, method, std::move(args));
        Json m = expect_answer(id);
        if (m["type"] == "call_result") return m["result"];
        EXPECT_EQ(m["type"], "call_failure");
        return Json{{"failure", m["error"]["requestError"]}};
    }

    void grant(std::string_view stream, int count) {
        send({{"type", "stream_next"}, {"streamId", stream}, {"count", count}});
    }
    void chunk(std::string_view stream, std::string_view bytes) {
        auto p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        send({{"type", "stream_data"}, {"streamId", stream}, {"data", rpc::encode_base64({p, bytes.size()})}});
    }
    void end(std::string_view stream) { send({{"type", "stream_closed"}, {"streamId", stream}}); }
    void fail(std::string_view stream, std::string_view text) {
        send({{"type", "stream_closed"}, {"streamId", stream}, {"error", {{"requestError", text}}}});
    }

    // The single item of a completion stream, then its normal end; or the
    // failure the stream was closed with, as {"closedWith": failure}.
    Json completion(std::string_view stream) {
        grant(stream, 10);
        Json m = take([&](const Json& m) {
            return (m["type"] == "stream_data" || m["type"] == "stream_closed") && m.value("streamId", "") == stream;
        });
        if (m["type"] == "stream_closed") return Json{{"closedWith", m.value("error", Json())}};
        Json closed = expect("stream_closed", stream);
        EXPECT_TRUE(!closed.contains("error") || closed["error"].is_null()) << closed;
        return m["data"];
    }

    bool kept_stream_data(std::string_view stream) const {
        for (const auto& m : kept_)
            if (m["type"] == "stream_data" && m["streamId"] == stream) return true;
        return false;
    }

private:
    template <class Matches>
    Json take(Matches matches) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (matches(*it)) {
                Json out = std::move(*it);
                kept_.erase(it);
                return out;
            }
        for (;;) {
            Json m = next();
            if (matches(m)) return m;
            kept_.push_back(std::move(m));
        }
    }

    Json next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        Json envelope = Json::parse(beast::buffers_to_string(buffer.data()));
        EXPECT_EQ(envelope["type"], "envelope");
        EXPECT_EQ(envelope["origin"], kDaemon);
        return Json::parse(envelope["payload"].get<std::string>());
    }

    asio::io_context ioc_;
    WebSocket ws_{ioc_};
    std::deque<Json> kept_;
    int calls_ = 0;
};

inline Json wire_path(const std::string& native) { return Json(ProtocolPath::from_native(native).value()); }
inline Json success(Json value) { return Json{{"type", "success"}, {"value", std::move(value)}}; }
inline Json failure(std::string kind, std::string message) {
    return Json{{"type", "failure"}, {"error", {{"type", std::move(kind)}, {"message", std::move(message)}}}};
}

}  // namespace wox::apis::fs_e2e

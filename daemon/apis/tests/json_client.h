// A blocking front end for the services' end-to-end tests that speaks the
// wire's JSON: calls, credit grants, the items, ends and failures of its own
// streams, and an abrupt drop of its connection. Messages that a test does
// not ask for yet are kept for later; every read fails after a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "rpc/base64.h"
#include "rpc/message.h"

namespace wox::apis::testing {

inline constexpr auto kClientDeadline = std::chrono::seconds(20);

// Polls `done` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = kClientDeadline) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class JsonClient {
public:
    using Json = rpc::Json;
    using tcp = boost::asio::ip::tcp;

    JsonClient(std::uint16_t port, std::string daemon) : daemon_(std::move(daemon)) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/");
    }
    ~JsonClient() {
        if (broken_ || !ws_.next_layer().is_open()) return;
        boost::beast::error_code ec;
        ws_.close(boost::beast::websocket::close_code::normal, ec);
        boost::beast::flat_buffer buffer;
        while (!ec) ws_.read(buffer, ec);
    }
    JsonClient(const JsonClient&) = delete;
    JsonClient& operator=(const JsonClient&) = delete;

    void send(const Json& message) {
        Json envelope{{"type", "envelope"}, {"destination", daemon_}, {"origin", "peer"}, {"payload", message.dump()}};
        ws_.text(true);
        ws_.write(boost::asio::buffer(envelope.dump()));
    }

    // Ends the connection without a closing handshake, as a client that dies.
    void drop() {
        boost::beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

    void start(std::string_view id, std::string_view service, std::string_view method, Json args) {
        send({{"type", "call"}, {"requestId", id}, {"service", service}, {"method", method}, {"args", std::move(args)}});
    }

    // Calls a method; the call's result, or its failure as {"failure": text}.
    Json call(std::string_view service, std::string_view method, Json args) {
        const std::string id = "call" + std::to_string(++calls_);
        start(id, service, method, std::move(args));
        Json m = expect_answer(id);
        if (m["type"] == "call_result") return m["result"];
        EXPECT_EQ(m["type"], "call_failure");
        return Json{{"failure", m["error"]["requestError"]}};
    }

    void grant(std::string_view stream, int count) {
        send({{"type", "stream_next"}, {"streamId", stream}, {"count", count}});
    }
    // A Base64 chunk of the bytes.
    void put(std::string_view stream, std::string_view bytes) {
        send({{"type", "stream_data"}, {"streamId", stream}, {"data", rpc::Base64::copy_of(bytes).encoded()}});
    }
    void put_json(std::string_view stream, Json item) {
        send({{"type", "stream_data"}, {"streamId", stream}, {"data", std::move(item)}});
    }
    // Ends the stream, normally or with a failure whose requestError is `error`.
    void close(std::string_view stream, std::optional<std::string> error = std::nullopt) {
        Json m{{"type", "stream_closed"}, {"streamId", stream}};
        if (error) m["error"] = Json{{"requestError", *error}};
        send(m);
    }

    // The next message of one of the types about the identifier; others are kept.
    Json expect_any(std::vector<std::string> types, std::string_view id) {
        return take([&](const Json& m) {
            if (std::find(types.begin(), types.end(), m["type"].get<std::string>()) == types.end()) return false;
            return m.value("requestId", m.value("streamId", std::string())) == id;
        });
    }
    Json expect(std::string_view type, std::string_view id) { return expect_any({std::string(type)}, id); }
    // The answer to a call: its call_result or call_failure message.
    Json expect_answer(std::string_view id) {
        return take([&](const Json& m) { return m.value("requestId", "") == id; });
    }

    // The stream's next item, or null when it closed (the close is kept as
    // `closed` when asked for).
    std::optional<Json> item(std::string_view stream, Json* closed = nullptr) {
        Json m = expect_any({"stream_data", "stream_closed"}, stream);
        if (m["type"] == "stream_data") return m["data"];
        if (closed) *closed = m;
        return std::nullopt;
    }

    // The bytes of a byte stream until `size` bytes came or it closed.
    std::string bytes(std::string_view stream, std::size_t size, bool* closed = nullptr) {
        std::string out;
        while (out.size() < size) {
            auto chunk = item(stream);
            if (!chunk) {
                if (closed) *closed = true;
                break;
            }
            auto decoded = rpc::decode_base64(chunk->get<std::string>()).value();
            out.append(decoded.begin(), decoded.end());
        }
        return out;
    }

    // The items of the stream among the messages read so far.
    std::vector<Json> kept_items(std::string_view stream) const {
        std::vector<Json> out;
        for (const auto& m : kept_)
            if (m["type"] == "stream_data" && m.value("streamId", "") == stream) out.push_back(m["data"]);
        return out;
    }
    bool kept_data(std::string_view stream) const { return !kept_items(stream).empty(); }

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

    // The socket's own receive timeout does not stop a blocking read (the
    // read just polls again), so the deadline runs on the client's loop.
    Json next() {
        boost::beast::flat_buffer buffer;
        std::optional<boost::beast::error_code> read;
        ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { read = ec; });
        ioc_.restart();
        ioc_.run_for(kClientDeadline);
        if (!read) {
            boost::beast::error_code ignored;
            ws_.next_layer().cancel(ignored);
            ioc_.restart();
            ioc_.run();
            broken_ = true;
            throw std::runtime_error("no message before the deadline");
        }
        if (*read) throw boost::beast::system_error(*read);
        Json envelope = Json::parse(boost::beast::buffers_to_string(buffer.data()));
        EXPECT_EQ(envelope["type"], "envelope");
        EXPECT_EQ(envelope["origin"], daemon_);
        return Json::parse(envelope["payload"].get<std::string>());
    }

    std::string daemon_;
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<tcp::socket> ws_{ioc_};
    std::deque<Json> kept_;
    int calls_ = 0;
    bool broken_ = false;
};

}  // namespace wox::apis::testing

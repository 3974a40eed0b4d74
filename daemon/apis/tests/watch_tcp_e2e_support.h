// The file-watch and TCP services end to end: an in-test server that serves
// each WebSocket connection with the RPC engine and both services
// registered, a blocking client that speaks the wire's JSON (calls, credit,
// stream items), a raw TCP peer, and a log capture. Every read fails after a
// deadline.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "apis/tcp_socket_api.h"
#include "apis/watch_api.h"
#include "logging/log.h"
#include "rpc/base64.h"
#include "rpc/connection.h"
#include "util/lifetime.h"
#include "util/runtime.h"
#include "engine_test_server.h"
#include "log_capture.h"
#include "watch/watcher.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::apis::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using rpc::Json;

inline constexpr auto kDeadline = 20s;
inline const std::string kDaemon = "watch-tcp-daemon";

inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using test_server::LogCapture;

class ServiceServer : public test_server::EngineTestServer {
public:
    ServiceServer() : EngineTestServer(util::Uid::parse(kDaemon).value()) {
        watcher = watch::Watcher::create({}, rt.context().get_executor()).value();
        registry().register_service(kWatchApiName, std::make_shared<WatchApi>(watcher));
        registry().register_service(kTcpSocketApiName, std::make_shared<TCPSocketApi>());
        start();
    }

    std::shared_ptr<watch::Watcher> watcher;
};

// A blocking front end speaking the wire's JSON.
class Client {
public:
    explicit Client(std::uint16_t port) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/");
    }
    ~Client() {
        if (broken_) return;
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
        beast::flat_buffer buffer;
        while (!ec) ws_.read(buffer, ec);
    }

    void send(const Json& message) {
        Json envelope{{"type", "envelope"}, {"destination", kDaemon}, {"origin", "peer"}, {"payload", message.dump()}};
        ws_.text(true);
        ws_.write(asio::buffer(envelope.dump()));
    }

    // Calls a method; the call's result, or its failure as {"failure": text}.
    Json call(std::string_view service, std::string_view method, Json args) {
        const std::string id = "call" + std::to_string(++calls_);
        send({{"type", "call"}, {"requestId", id}, {"service", service}, {"method", method}, {"args", args}});
        Json m = expect_any({"call_result", "call_failure"}, id);
        if (m["type"] == "call_result") return m["result"];
        return Json{{"failure", m["error"]["requestError"]}};
    }

    void grant(std::string_view stream, int count) {
        send({{"type", "stream_next"}, {"streamId", stream}, {"count", count}});
    }
    void put(std::string_view stream, std::string_view bytes) {
        send({{"type", "stream_data"}, {"streamId", stream}, {"data", rpc::Base64::copy_of(bytes).encoded()}});
    }
    void put_json(std::string_view stream, Json item) {
        send({{"type", "stream_data"}, {"streamId", stream}, {"data", std::move(item)}});
    }
    void close(std::string_view stream, std::optional<std::string> error = std::nullopt) {
        Json m{{"type", "stream_closed"}, {"streamId", stream}};
        if (error) m["error"] = Json{{"requestError", *error}};
        send(m);
    }

    // The next message of one of the types about the identifier; others are kept.
    Json expect_any(std::vector<std::string> types, std::string_view id) {
        auto matches = [&](const Json& m) {
            if (std::find(types.begin(), types.end(), m["type"].get<std::string>()) == types.end()) return false;
            return m.value("requestId", m.value("streamId", std::string())) == id;
        };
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
    Json expect(std::string_view type, std::string_view id) { return expect_any({std::string(type)}, id); }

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
    bool kept_data(std::string_view stream) const {
        for (const auto& m : kept_)
            if (m["type"] == "stream_data" && m.value("streamId", "") == stream) return true;
        return false;
    }

private:
    // The socket's own receive timeout does not stop a blocking read here
    // (the read just polls again), so the deadline runs on the client's loop.
    Json next() {
        beast::flat_buffer buffer;
        std::optional<beast::error_code> read;
        ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { read = ec; });
        ioc_.restart();
        ioc_.run_for(kDeadline);
        if (!read) {
            beast::error_code ignored;
            ws_.next_layer().cancel(ignored);
            ioc_.restart();
            ioc_.run();
            broken_ = true;
            throw std::runtime_error("no message before the deadline");
        }
        if (*read) throw beast::system_error(*read);
        Json envelope = Json::parse(beast::buffers_to_string(buffer.data()));
        EXPECT_EQ(envelope["type"], "envelope");
        return Json::parse(envelope["payload"].get<std::string>());
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    std::deque<Json> kept_;
    int calls_ = 0;
    bool broken_ = false;
};

// A plain blocking TCP socket on the loopback interface; reads time out.
class RawSocket {
public:
    explicit RawSocket(int fd) : fd_(fd) {
        if (fd_ < 0) return;
        timeval tv{static_cast<time_t>(kDeadline.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    // A connection to the port, or the connect's errno.
    static std::variant<RawSocket, int> connect_to(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            int error = errno;
            ::close(fd);
            return error;
        }
        return RawSocket(fd);
    }
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    void write(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Up to `size` bytes; stops early at the end of input (then `eof`).
    std::string read(std::size_t size, bool* eof = nullptr) {
        std::string out;
        char buffer[4096];
        while (out.size() < size) {
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0) {
                if (eof) *eof = n == 0;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Whether the peer finished sending, with nothing more before it.
    bool at_end() {
        bool eof = false;
        auto rest = read(1, &eof);
        return rest.empty() && eof;
    }

    int fd() const { return fd_; }

private:
    int fd_;
};

// A listening socket on a free loopback port.
class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = RawSocket::loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The next connection; an invalid socket after the deadline.
    RawSocket accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return RawSocket(-1);
        return RawSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on (just released).
inline std::uint16_t closed_port() {
    RawListener probe;
    return probe.port();
}

}  // namespace wox::apis::testing

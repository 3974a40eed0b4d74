// The file-watch and TCP services end to end: an in-test server that serves
// each WebSocket connection with the RPC engine and both services
// registered, the shared JSON client, a raw TCP peer, and a log capture.
// Every read fails after a deadline.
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

#include "apis/tcp_socket_api.h"
#include "apis/watch_api.h"
#include "logging/log.h"
#include "logging/tests/log_capture.h"
#include "rpc/base64.h"
#include "rpc/connection.h"
#include "util/lifetime.h"
#include "util/runtime.h"
#include "engine_test_server.h"
#include "json_client.h"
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

using log::testing::LogCapture;

class ServiceServer : public test_server::EngineTestServer {
public:
    explicit ServiceServer(std::size_t queue_capacity = watch::kSubscriberQueueCapacity)
        : EngineTestServer(util::Uid::parse(kDaemon).value()) {
        watcher = watch::Watcher::create({}, rt.context().get_executor(), queue_capacity).value();
        registry().register_service(kWatchApiName, std::make_shared<WatchApi>(watcher));
        registry().register_service(kTcpSocketApiName, std::make_shared<TCPSocketApi>());
        start();
    }

    std::shared_ptr<watch::Watcher> watcher;
};

// The shared client, speaking to this server.
class Client : public JsonClient {
public:
    explicit Client(std::uint16_t port) : JsonClient(port, kDaemon) {}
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

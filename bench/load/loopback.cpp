#include "loopback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace woxbench {
namespace {

constexpr std::size_t kBuffer = 128 * 1024;
constexpr auto kLimit = std::chrono::seconds(120);

[[noreturn]] void fail(std::string_view what) {
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

void set_deadline(int fd) {
    timeval tv{static_cast<time_t>(kLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void write_all(int fd, const std::uint8_t* p, std::size_t n, std::string_view what) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail(what);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads to the end of `fd`, counting; every piece also goes to `sink` when
// that is a descriptor. With a pause, small reads with a sleep after each.
Received drain(int fd, int sink, std::chrono::microseconds pause = {}) {
    std::vector<std::uint8_t> buffer(pause.count() > 0 ? 16 * 1024 : kBuffer);
    Received r;
    uLong crc = crc32_z(0, nullptr, 0);
    for (;;) {
        if (pause.count() > 0 && r.count > 0) std::this_thread::sleep_for(pause);
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("loopback read");
        if (n == 0) break;
        crc = crc32_z(crc, buffer.data(), static_cast<std::size_t>(n));
        r.count += static_cast<std::uint64_t>(n);
        if (sink >= 0) write_all(sink, buffer.data(), static_cast<std::size_t>(n), "loopback file write");
    }
    r.crc = static_cast<std::uint32_t>(crc);
    return r;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    set_deadline(fd);
    auto addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fail("connect");
    }
    return fd;
}

}  // namespace

struct LoopbackServer::State {
    int listener = -1;
    std::thread thread;
    std::future<Received> outcome;
};

LoopbackServer::LoopbackServer(Role role, std::span<const std::uint8_t> bytes, std::string file,
                               std::chrono::microseconds pause)
    : state_(std::make_shared<State>()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        fail("loopback listener");
    }
    port_ = ntohs(addr.sin_port);
    state_->listener = fd;
    std::packaged_task<Received()> body([fd, role, bytes, file = std::move(file), pause] {
        // The accept waits at most the deadline too.
        set_deadline(fd);
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) fail("loopback accept");
        set_deadline(conn);
        Received r;
        try {
            if (role == Role::Send && file.empty()) {
                write_all(conn, bytes.data(), bytes.size(), "loopback send");
                r.count = bytes.size();
            } else if (role == Role::Send) {
                int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (in < 0) fail("open " + file);
                std::vector<std::uint8_t> buffer(kBuffer);
                for (;;) {
                    ssize_t n = ::read(in, buffer.data(), buffer.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) fail("read " + file);
                    if (n == 0) break;
                    write_all(conn, buffer.data(), static_cast<std::size_t>(n), "loopback send");
                    r.count += static_cast<std::uint64_t>(n);
                }
                ::close(in);
            } else {
                int out = -1;
                if (!file.empty()) {
                    out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    if (out < 0) fail("create " + file);
                }
                r = drain(conn, out, pause);
                if (out >= 0) ::close(out);
            }
        } catch (...) {
            ::close(conn);
            throw;
        }
        ::close(conn);
        return r;
    });
    state_->outcome = body.get_future();
    state_->thread = std::thread(std::move(body));
}

LoopbackServer::~LoopbackServer() {
    if (state_->listener >= 0) ::shutdown(state_->listener, SHUT_RDWR);
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->listener);
}

Received LoopbackServer::finish() {
    if (state_->outcome.wait_for(kLimit) != std::future_status::ready)
        throw std::runtime_error("the loopback server's connection did not end in time");
    state_->thread.join();
    return state_->outcome.get();
}

Received receive_all(std::uint16_t port) {
    int fd = connect_to(port);
    try {
        Received r = drain(fd, -1);
        ::close(fd);
        return r;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void send_all(std::uint16_t port, std::span<const std::uint8_t> bytes) {
    int fd = connect_to(port);
    try {
        write_all(fd, bytes.data(), bytes.size(), "loopback send");
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace woxbench

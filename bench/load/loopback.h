// Plain TCP on 127.0.0.1, the floor every byte transfer is measured against:
// a one-connection server that sends bytes (from memory or a file) or takes
// them (counting, optionally into a file), and the matching client ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace woxbench {

// What one side took in: the count and the zlib crc32 of the bytes.
struct Received {
    std::uint64_t count = 0;
    std::uint32_t crc = 0;
};

class LoopbackServer {
public:
    enum class Role { Send, Receive };

    // Send: `bytes`, or the content of `file` when one is named, then closes.
    // Receive: reads to the end, writing into `file` when one is named, and
    // sleeping `pause` after each read of at most 16 KiB when one is given
    // (a slow consumer).
    LoopbackServer(Role role, std::span<const std::uint8_t> bytes, std::string file = {},
                   std::chrono::microseconds pause = {});
    ~LoopbackServer();

    std::uint16_t port() const { return port_; }
    // Waits (with a deadline) until the connection is done; throws on errors.
    Received finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// Client ends: connect, then take everything or send everything.
Received receive_all(std::uint16_t port);
void send_all(std::uint16_t port, std::span<const std::uint8_t> bytes);

}  // namespace woxbench

// Small calls: getPlatform in a closed loop (one call in flight per
// connection) over any number of connections, the same loop against a bare
// WebSocket server that answers each frame with a canned answer of the same
// size (the floor for a call), and the daemon's memory with idle connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace woxbench {

struct CallFigures {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// Connections to the daemon, each calling getPlatform for `seconds`.
CallFigures daemon_calls(std::uint16_t port, const std::string& instance, int connections, double seconds);

class Peer;

// getPlatform on `peer`, one call after another, until `stop` is set: the
// latency of each call in microseconds.
std::vector<float> calls_until(Peer& peer, const std::atomic<bool>& stop);

// The value at `q` (0..1) of sorted figures, 0 when there are none.
double quantile(const std::vector<float>& sorted, double q);

// A WebSocket server in this process with as many threads as the daemon
// has, answering every frame with `answer`.
class EchoServer {
public:
    explicit EchoServer(std::string answer);
    ~EchoServer();
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same loop against the echo server.
CallFigures echo_calls(const EchoServer& server, const std::string& instance, int connections, double seconds);

// One real getPlatform answer frame, for the echo server to give back.
std::string sample_answer(std::uint16_t port, const std::string& instance);

// Resident memory of the daemon (KiB) before and with `count` idle
// connections open (each past its opening handshake).
struct IdleFigures {
    std::uint64_t before_kib = 0;
    std::uint64_t with_kib = 0;
    int count = 0;
};
IdleFigures idle_memory(std::uint16_t port, const std::string& instance, int pid, int count);

}  // namespace woxbench

// Moving bytes through the daemon as a front end does, one transfer at a time
// on one connection: file reading and writing, a program's output, and the
// TCP service in each direction. Credit is granted in the daemon's own steps
// (100 items, topped up below 10). Every transfer checks what arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "peer.h"

namespace woxbench {

// Seconds a transfer took, or why the daemon cannot do it.
struct Outcome {
    double seconds = 0;
    std::optional<std::string> unavailable;
};

// What the byte streams must carry.
struct Content {
    std::span<const std::uint8_t> bytes;
    std::uint32_t crc = 0;   // zlib crc32 of the bytes
    std::string sha1_base64;  // what the file service reports after a write
};

Outcome daemon_read_file(Peer& peer, const std::string& path, const Content& content);
Outcome daemon_write_file(Peer& peer, const std::string& path, const Content& content);
// `head -c N /dev/zero` through the execution call, its output counted.
Outcome daemon_exec_output(Peer& peer, std::uint64_t bytes);
// The TCP service's connect to a local server that sends the content
// (download) or takes it (upload).
Outcome daemon_tcp_download(Peer& peer, const Content& content);
Outcome daemon_tcp_upload(Peer& peer, const Content& content);

}  // namespace woxbench

// Moving bytes through the daemon as a front end does, one transfer at a time
// on one connection: file reading and writing, a program's output, and the
// TCP service in each direction. Credit is granted as a Flow says (by default
// in the daemon's own steps: 100 items, topped up below 10). Every transfer
// checks what arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// How the client takes what the daemon streams to it: `grant` items of
// credit at the start and again whenever fewer than `low` are left, and a
// sleep of `pause` after every `pause_every` items (a slow consumer). The
// TCP server of an upload then sleeps `pause` after each of its reads.
struct Flow {
    std::uint32_t grant = 100;
    std::uint32_t low = 10;
    std::chrono::microseconds pause{0};
    std::uint32_t pause_every = 1;
};

// Bytes that do not compress and differ everywhere.
std::vector<std::uint8_t> make_bytes(std::uint64_t size);
// What a transfer of the bytes must carry; it points into them.
Content content_of(std::span<const std::uint8_t> bytes);

Outcome daemon_read_file(Peer& peer, const std::string& path, const Content& content, const Flow& flow = {});
Outcome daemon_write_file(Peer& peer, const std::string& path, const Content& content);
// `head -c N /dev/zero` through the execution call, its output counted.
Outcome daemon_exec_output(Peer& peer, std::uint64_t bytes, const Flow& flow = {});
// `cat` of a file through the execution call, its output checked.
Outcome daemon_exec_cat(Peer& peer, const std::string& path, const Content& content, const Flow& flow = {});
// The TCP service's connect to a local server that sends the content
// (download) or takes it (upload).
Outcome daemon_tcp_download(Peer& peer, const Content& content, const Flow& flow = {});
Outcome daemon_tcp_upload(Peer& peer, const Content& content, const Flow& flow = {});

}  // namespace woxbench

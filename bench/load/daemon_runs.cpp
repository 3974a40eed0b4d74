#include "daemon_runs.h"

#include <zlib.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apis/protocol_path.h"
#include "loopback.h"
#include "rpc/base64.h"

namespace woxbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kGrant = 100;
constexpr std::size_t kChunk = 8192;
constexpr std::string_view kFsApi = "orchard.api.FsApi";
constexpr std::string_view kExecApi = "orchard.api.ExecApi";
constexpr std::string_view kTcpApi = "orchard.api.TCPSocketApi";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string fresh_id(std::string_view prefix) {
    static int counter = 0;
    return fmt::format("{}{}", prefix, ++counter);
}

Json wire_path(const std::string& native) {
    auto path = wox::apis::ProtocolPath::from_native(native);
    if (!path) throw std::runtime_error("not a wire path: " + native);
    return Json(*path);
}

std::string failure_text(const Incoming& in) {
    const Json& error = in.payload.value("error", Json());
    return error.is_object() ? error.value("requestError", error.dump()) : in.payload.dump();
}

// Counts a stream's chunks and keeps granting credit as the daemon's pump does.
class IncomingBytes {
public:
    IncomingBytes(Peer& peer, std::string stream, const Flow& flow = {})
        : peer_(peer), stream_(std::move(stream)), flow_(flow) {}

    void open() {
        peer_.send_next(stream_, flow_.grant);
        credit_ = flow_.grant;
    }
    const std::string& stream() const { return stream_; }

    // Takes a message of this stream; true when it was one.
    bool take(const Incoming& in) {
        if (in.id != stream_) return false;
        if (in.kind == Incoming::Kind::StreamClosed) {
            closed_ = true;
            if (in.payload.contains("error") && !in.payload["error"].is_null())
                throw std::runtime_error(fmt::format("stream {} failed: {}", stream_, in.payload["error"].dump()));
            return true;
        }
        if (in.kind != Incoming::Kind::StreamData) return false;
        if (!in.has_chunk) throw std::runtime_error(fmt::format("stream {} sent {}", stream_, in.payload.dump()));
        auto bytes = wox::rpc::decode_base64(in.chunk);
        if (!bytes) throw std::runtime_error("bad Base64 from the daemon");
        count_ += bytes->size();
        crc_ = crc32_z(crc_, bytes->data(), bytes->size());
        if (credit_ == 0) throw std::runtime_error(fmt::format("stream {} sent past its credit", stream_));
        if (flow_.pause.count() > 0 && ++items_ % flow_.pause_every == 0) std::this_thread::sleep_for(flow_.pause);
        if (--credit_ < flow_.low) {
            peer_.send_next(stream_, flow_.grant);
            credit_ += flow_.grant;
        }
        return true;
    }
    bool closed() const { return closed_; }
    std::uint64_t count() const { return count_; }
    std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

private:
    Peer& peer_;
    std::string stream_;
    Flow flow_;
    std::uint32_t credit_ = 0;
    std::uint64_t items_ = 0;
    bool closed_ = false;
    std::uint64_t count_ = 0;
    uLong crc_ = crc32_z(0, nullptr, 0);
};

// Sends chunks of `bytes` on a stream as the daemon's credit allows.
class OutgoingBytes {
public:
    OutgoingBytes(Peer& peer, std::string stream, std::span<const std::uint8_t> bytes)
        : peer_(peer), stream_(std::move(stream)), bytes_(bytes) {}

    const std::string& stream() const { return stream_; }

    bool take(const Incoming& in) {
        if (in.id != stream_) return false;
        if (in.kind == Incoming::Kind::StreamNext) {
            credit_ += in.count;
            pump();
            return true;
        }
        if (in.kind == Incoming::Kind::StreamClosed) {
            ended_by_daemon_ = true;
            return true;
        }
        return false;
    }
    bool done() const { return closed_; }
    bool ended_by_daemon() const { return ended_by_daemon_; }

private:
    void pump() {
        while (credit_ > 0 && sent_ < bytes_.size()) {
            auto n = std::min(kChunk, bytes_.size() - sent_);
            peer_.send_chunk(stream_, bytes_.subspan(sent_, n));
            sent_ += n;
            --credit_;
        }
        if (sent_ == bytes_.size() && !closed_) {
            peer_.send_closed(stream_);
            closed_ = true;
        }
    }

    Peer& peer_;
    std::string stream_;
    std::span<const std::uint8_t> bytes_;
    std::uint64_t credit_ = 0;
    std::size_t sent_ = 0;
    bool closed_ = false;
    bool ended_by_daemon_ = false;
};

void check_bytes(const IncomingBytes& in, std::uint64_t count, std::optional<std::uint32_t> crc, std::string_view what) {
    if (in.count() != count)
        throw std::runtime_error(fmt::format("{}: {} bytes arrived instead of {}", what, in.count(), count));
    if (crc && in.crc() != *crc) throw std::runtime_error(fmt::format("{}: the bytes that arrived differ", what));
}

}  // namespace

std::vector<std::uint8_t> make_bytes(std::uint64_t size) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    for (std::uint64_t i = size & ~std::uint64_t{7}; i < size; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

Content content_of(std::span<const std::uint8_t> bytes) {
    Content content;
    content.bytes = bytes;
    content.crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    content.sha1_base64 = wox::rpc::encode_base64({digest, sizeof digest});
    return content;
}

Outcome daemon_read_file(Peer& peer, const std::string& path, const Content& content, const Flow& flow) {
    const std::string id = fresh_id("rf");
    IncomingBytes stream(peer, id + "s", flow);
    const auto start = Clock::now();
    peer.send_call(id, kFsApi, "readFile", {{"path", wire_path(path)}, {"byteStream", stream.stream()}});
    stream.open();
    bool answered = false;
    while (!answered || !stream.closed()) {
        const Incoming& in = peer.next();
        if (stream.take(in)) continue;
        if (in.id != id) continue;
        if (in.kind == Incoming::Kind::CallFailure) return {0, failure_text(in)};
        if (in.kind == Incoming::Kind::CallResult) {
            if (in.payload["result"].value("type", "") != "success")
                throw std::runtime_error("readFile failed: " + in.payload["result"].dump());
            answered = true;
        }
    }
    const double seconds = since(start);
    check_bytes(stream, content.bytes.size(), content.crc, "readFile");
    return {seconds, {}};
}

Outcome daemon_write_file(Peer& peer, const std::string& path, const Content& content) {
    const std::string id = fresh_id("wf");
    OutgoingBytes bytes(peer, id + "b", content.bytes);
    const std::string completion = id + "c";
    const auto start = Clock::now();
    peer.send_call(id, kFsApi, "writeFile",
                   {{"path", wire_path(path)}, {"byteStream", bytes.stream()}, {"openMode", "Create"},
                    {"completion", completion}});
    peer.send_next(completion, kGrant);
    std::optional<Json> outcome;
    bool completion_closed = false;
    bool answered = false;
    while (!answered || !outcome || !completion_closed) {
        const Incoming& in = peer.next();
        if (bytes.take(in)) continue;
        if (in.id == completion) {
            // The digest is a Base64 success value, so it may come by the chunk road.
            if (in.kind == Incoming::Kind::StreamData)
                outcome = in.has_chunk ? Json{{"type", "success"}, {"value", std::string(in.chunk)}}
                                       : in.payload.at("data");
            if (in.kind == Incoming::Kind::StreamClosed) {
                completion_closed = true;
                if (!outcome) throw std::runtime_error("writeFile completion ended: " + in.payload.dump());
            }
            continue;
        }
        if (in.id != id) continue;
        if (in.kind == Incoming::Kind::CallFailure) return {0, failure_text(in)};
        if (in.kind == Incoming::Kind::CallResult) answered = true;
    }
    const double seconds = since(start);
    if (!bytes.done()) throw std::runtime_error("writeFile completed before all bytes were sent");
    if (outcome->value("type", "") != "success" || outcome->value("value", "") != content.sha1_base64)
        throw std::runtime_error("writeFile completion: " + outcome->dump());
    return {seconds, {}};
}

namespace {

// A program's output through the execution call: `count` bytes, checked
// against `crc` when given.
Outcome exec_output(Peer& peer, const std::string& program, Json arguments, std::uint64_t count,
                    std::optional<std::uint32_t> crc, const Flow& flow) {
    const std::string id = fresh_id("x");
    IncomingBytes out(peer, id + "o", flow), err(peer, id + "e");
    const std::string in_stream = id + "i", control = id + "c";
    const auto start = Clock::now();
    peer.send_call(id, kExecApi, "exec",
                   {{"executablePath", program},
                    {"arguments", std::move(arguments)},
                    {"workingDirectoryPath", nullptr},
                    {"environment", {{"type", "Inherit"}}},
                    {"stdin", in_stream},
                    {"control", control},
                    {"stdout", out.stream()},
                    {"stderr", err.stream()},
                    {"pty", nullptr}});
    out.open();
    err.open();
    std::optional<std::string> exit_stream;
    std::optional<Json> exit_status;
    bool exit_closed = false;
    double seconds = 0;
    while (!out.closed() || !err.closed() || !exit_closed) {
        const Incoming& in = peer.next();
        if (out.take(in)) {
            if (out.closed()) seconds = since(start);
            continue;
        }
        if (err.take(in)) continue;
        if (exit_stream && in.id == *exit_stream) {
            if (in.kind == Incoming::Kind::StreamData) exit_status = in.payload.at("data");
            if (in.kind == Incoming::Kind::StreamClosed) exit_closed = true;
            continue;
        }
        if (in.id != id) continue;
        if (in.kind == Incoming::Kind::CallFailure) return {0, failure_text(in)};
        if (in.kind == Incoming::Kind::CallResult) {
            exit_stream = in.payload.at("result").at("exitCode").get<std::string>();
            peer.send_next(*exit_stream, 2);
        }
    }
    peer.send_closed(in_stream);
    peer.send_closed(control);
    check_bytes(out, count, crc, "exec stdout");
    if (!exit_status || exit_status->value("exitCode", -1) != 0)
        throw std::runtime_error("exec exit status: " + (exit_status ? exit_status->dump() : std::string("none")));
    return {seconds, {}};
}

}  // namespace

Outcome daemon_exec_output(Peer& peer, std::uint64_t count, const Flow& flow) {
    return exec_output(peer, "/usr/bin/head", {"-c", std::to_string(count), "/dev/zero"}, count, std::nullopt, flow);
}

Outcome daemon_exec_cat(Peer& peer, const std::string& path, const Content& content, const Flow& flow) {
    return exec_output(peer, "/bin/cat", {path}, content.bytes.size(), content.crc, flow);
}

Outcome daemon_tcp_download(Peer& peer, const Content& content, const Flow& flow) {
    LoopbackServer server(LoopbackServer::Role::Send, content.bytes);
    const std::string id = fresh_id("td");
    IncomingBytes output(peer, id + "o", flow);
    const std::string input = id + "i";
    const auto start = Clock::now();
    peer.send_call(id, kTcpApi, "connect", {{"port", server.port()}, {"input", input}, {"output", output.stream()}});
    output.open();
    bool answered = false;
    while (!answered || !output.closed()) {
        const Incoming& in = peer.next();
        if (output.take(in)) continue;
        if (in.id != id) continue;
        if (in.kind == Incoming::Kind::CallFailure) return {0, failure_text(in)};
        if (in.kind == Incoming::Kind::CallResult) answered = true;
    }
    const double seconds = since(start);
    peer.send_closed(input);
    check_bytes(output, content.bytes.size(), content.crc, "TCP service, download");
    return {seconds, {}};
}

Outcome daemon_tcp_upload(Peer& peer, const Content& content, const Flow& flow) {
    LoopbackServer server(LoopbackServer::Role::Receive, {}, {}, flow.pause);
    const std::string id = fresh_id("tu");
    OutgoingBytes input(peer, id + "i", content.bytes);
    IncomingBytes output(peer, id + "o");
    const auto start = Clock::now();
    peer.send_call(id, kTcpApi, "connect", {{"port", server.port()}, {"input", input.stream()}, {"output", output.stream()}});
    output.open();
    bool answered = false;
    while (!answered || !input.done()) {
        const Incoming& in = peer.next();
        if (input.take(in) || output.take(in)) continue;
        if (in.id != id) continue;
        if (in.kind == Incoming::Kind::CallFailure) return {0, failure_text(in)};
        if (in.kind == Incoming::Kind::CallResult) answered = true;
    }
    auto received = server.finish();
    const double seconds = since(start);
    // The server closed its end: the output stream ends too.
    while (!output.closed()) output.take(peer.next());
    if (received.count != content.bytes.size() || received.crc != content.crc)
        throw std::runtime_error(fmt::format("TCP service, upload: the server received {} of {} bytes{}", received.count,
                                             content.bytes.size(), received.crc != content.crc ? ", altered" : ""));
    return {seconds, {}};
}

}  // namespace woxbench

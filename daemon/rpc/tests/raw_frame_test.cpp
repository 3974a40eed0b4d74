// Client frames as raw bytes. The frame reader on its own: which frames it
// reads itself and which it leaves untouched. Then the socket's receiving
// task over a real connection: what the peer sees (messages passed on,
// frames written back, log lines, how the socket ended) must be what the
// WebSocket itself does in each case, whether the bytes come at once or in
// pieces.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include "logging/tests/log_capture.h"
#include "rpc/frame_reader.h"
#include "rpc/socket.h"
#include "rpc/tests/raw_handshake.h"
#include "rpc/websocket.h"

namespace wox::rpc {
namespace {

namespace raw_asio = boost::asio;
namespace raw_ws = boost::beast::websocket;
using raw_tcp = boost::asio::ip::tcp;

constexpr char kKey[4] = {'\x37', '\xFA', '\x21', '\x3D'};

enum : unsigned char {
    kText = 0x81,
    kBinary = 0x82,
    kClose = 0x88,
    kPing = 0x89,
    kPong = 0x8A,
    kTextPart = 0x01,  // without FIN
    kMore = 0x00,
    kLast = 0x80,
};

// A frame as a client writes it; `form` forces the 16-bit (2) or 64-bit (8)
// length, 0 takes the shortest.
std::string client_frame(unsigned char first, std::string_view payload, bool masked = true, int form = 0) {
    std::string f(1, static_cast<char>(first));
    const unsigned char mask = masked ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    if (form == 0) form = n < 126 ? 1 : n <= 0xFFFF ? 2 : 8;
    if (form == 1) {
        f += static_cast<char>(mask | n);
    } else {
        f += static_cast<char>(mask | (form == 2 ? 126 : 127));
        for (int i = form - 1; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
    }
    if (!masked) return f + std::string(payload);
    f.append(kKey, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ kKey[i % 4]);
    return f;
}

// A header alone, claiming `n` bytes that never come.
std::string client_head(unsigned char first, std::uint64_t n) {
    std::string f{static_cast<char>(first), static_cast<char>(0x80 | 127)};
    for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
    return f.append(kKey, 4);
}

std::string server_frame(unsigned char first, std::string_view payload) {
    return std::string{static_cast<char>(first), static_cast<char>(payload.size())} + std::string(payload);
}

std::string close_body(std::uint16_t code, std::string_view reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + std::string(reason);
}

std::string opened(std::string_view address) { return R"({"type":"opened","address":")" + std::string(address) + "\"}"; }

std::string envelope(std::size_t payload_size) {
    std::string payload(payload_size, 'p');
    for (std::size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    return R"({"type":"envelope","destination":"d","origin":"o","payload":")" + payload + "\"}";
}

// ---------------------------------------------------------------- the reader

struct ReaderCase {
    const char* name;
    std::string frame;
    TextFrame::Kind kind;
    std::string text;  // Text: the payload
};

std::vector<ReaderCase> reader_cases() {
    const std::string utf8 = R"({"type":"opened","address":"caf)" "\xC3\xA9 \xF0\x9F\x98\x80\"}";
    return {
        {"short text", client_frame(kText, "hello"), TextFrame::Kind::Text, "hello"},
        {"empty text", client_frame(kText, ""), TextFrame::Kind::Text, ""},
        {"16-bit length", client_frame(kText, std::string(126, 'x')), TextFrame::Kind::Text, std::string(126, 'x')},
        {"64-bit length", client_frame(kText, std::string(65536, 'y')), TextFrame::Kind::Text, std::string(65536, 'y')},
        {"UTF-8", client_frame(kText, utf8), TextFrame::Kind::Text, utf8},
        {"invalid UTF-8", client_frame(kText, "ab\xC3\x28"), TextFrame::Kind::Other, {}},
        {"truncated UTF-8", client_frame(kText, "ab\xE2\x82"), TextFrame::Kind::Other, {}},
        {"surrogate", client_frame(kText, "\xED\xA0\x80"), TextFrame::Kind::Other, {}},
        {"unmasked", client_frame(kText, "hi", false), TextFrame::Kind::Other, {}},
        {"binary", client_frame(kBinary, "hi"), TextFrame::Kind::Other, {}},
        {"fragment", client_frame(kTextPart, "hi"), TextFrame::Kind::Other, {}},
        {"continuation", client_frame(kLast, "hi"), TextFrame::Kind::Other, {}},
        {"ping", client_frame(kPing, "hi"), TextFrame::Kind::Other, {}},
        {"close", client_frame(kClose, close_body(1000)), TextFrame::Kind::Other, {}},
        {"reserved bit", client_frame(kText | 0x40, "hi"), TextFrame::Kind::Other, {}},
        {"reserved opcode", client_frame(0x83, "hi"), TextFrame::Kind::Other, {}},
        {"16-bit form, short", client_frame(kText, "hi", true, 2), TextFrame::Kind::Other, {}},
        {"64-bit form, short", client_frame(kText, "hi", true, 8), TextFrame::Kind::Other, {}},
        {"past the limit", client_frame(kText, std::string(1001, 'z')), TextFrame::Kind::Other, {}},
        {"past the room", client_frame(kText, std::string(5000, 'z')), TextFrame::Kind::Other, {}},
        {"top length bit", client_head(kText, UINT64_MAX), TextFrame::Kind::Other, {}},
    };
}

constexpr std::size_t kRoom = 4096;
constexpr std::uint64_t kLimit = 70000;

TEST(FrameReader, ReadsWholeTextFramesAndLeavesEveryOtherFrameAsItCame) {
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        const std::uint64_t limit = std::string_view(c.name) == "past the limit" ? 1000 : kLimit;
        const std::size_t room = std::string_view(c.name) == "past the room" ? kRoom : 1 << 20;
        std::string bytes = c.frame + "trailing";
        const TextFrame read = read_text_frame(bytes.data(), bytes.size(), room, limit);
        EXPECT_EQ(read.kind, c.kind);
        if (c.kind == TextFrame::Kind::Text) {
            EXPECT_TRUE(read.text == c.text);
            EXPECT_EQ(read.size, c.frame.size());
            EXPECT_EQ(read.text.data() + read.text.size(), bytes.data() + c.frame.size());
        } else {
            EXPECT_TRUE(bytes == c.frame + "trailing");
        }
        // Every frame is measured alike, whoever reads it.
        auto extent = frame_extent(c.frame.data(), c.frame.size());
        ASSERT_TRUE(extent);
        EXPECT_TRUE(extent->total() == c.frame.size() || std::string_view(c.name) == "top length bit");
    }
}

TEST(FrameReader, AFrameNotAllHereAsksForMore) {
    for (const auto& c : reader_cases()) {
        if (c.kind != TextFrame::Kind::Text) continue;
        SCOPED_TRACE(c.name);
        for (std::size_t n = 0; n < c.frame.size(); n += n < 20 ? 1 : 997) {
            std::string part = c.frame.substr(0, n);
            EXPECT_EQ(read_text_frame(part.data(), n, 1 << 20, kLimit).kind, TextFrame::Kind::More) << n;
            EXPECT_TRUE(part == c.frame.substr(0, n));
            EXPECT_EQ(frame_extent(part.data(), n).has_value(), n >= c.frame.size() - c.text.size()) << n;
        }
    }
}

// The wide unmasking against one byte at a time, at every length around
// the vector width and with a high byte at every place.
TEST(FrameReader, UnmasksLikeOneByteAtATime) {
    for (std::size_t n = 0; n < 140; ++n) {
        for (std::size_t high = 0; high <= n; ++high) {
            std::string plain(n, 'a');
            for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(0x20 + (i * 7) % 90);
            if (high < n) plain[high] = static_cast<char>(0xC3);
            std::string bytes = plain;
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(bytes[i] ^ kKey[i % 4]);
            const bool ascii = unmask_ascii(bytes.data(), n, kKey);
            ASSERT_TRUE(bytes == plain) << n << " " << high;
            ASSERT_EQ(ascii, high == n) << n << " " << high;
        }
    }
}

// ---------------------------------------------------------------- the socket

struct Outcome {
    std::vector<std::string> messages;  // passed on, as JSON
    std::string answer;                 // the bytes written back
    std::vector<std::string> lines;     // "rpc::socket" lines of the receiving side
    std::string status;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << ", " << o.messages.size() << " messages, answer of " << o.answer.size()
        << " bytes:";
    for (unsigned char c : o.answer.substr(0, 16)) *os << " " << static_cast<int>(c);
    for (const auto& l : o.lines) *os << "\n  " << l.substr(0, 200);
}

// Serves one connection with start_socket; the client writes `pieces` after
// its opening handshake (pausing between them so that each may arrive on its
// own: the outcome must not depend on it), then ends its side if asked, and
// reads to the end.
Outcome serve_raw(const std::vector<std::string>& pieces, bool end_stream) {
    log::testing::LogCapture logs;
    Outcome out;
    raw_asio::io_context io;
    raw_tcp::acceptor acceptor(io, raw_tcp::endpoint(raw_asio::ip::make_address("127.0.0.1"), 0));
    raw_asio::co_spawn(
        io,
        [&]() -> raw_asio::awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(raw_asio::as_tuple(raw_asio::use_awaitable));
            if (ec) co_return;
            WsStream ws = prepare_websocket(std::move(socket));
            auto [accepted] = co_await ws.async_accept(raw_asio::as_tuple(raw_asio::use_awaitable));
            if (accepted) co_return;
            SocketEnds ends = start_socket(std::move(ws), "peer");
            while (auto message = co_await ends.incoming.recv()) out.messages.push_back(message->to_json());
            auto status = co_await ends.status.recv();
            out.status = status ? status->debug_text() : "none";
            ends.outgoing.reset();
        },
        raw_asio::detached);
    std::thread server([&] { io.run(); });

    raw_tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    client.set_option(raw_tcp::no_delay(true));
    boost::system::error_code ec;
    const std::string response = testing::raw_handshake(client, ec);
    EXPECT_EQ(response.rfind("HTTP/1.1 101", 0), 0u) << response;
    for (std::size_t i = 0; i < pieces.size() && !ec; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        raw_asio::write(client, raw_asio::buffer(pieces[i]), ec);
    }
    if (end_stream) client.shutdown(raw_tcp::socket::shutdown_send, ec);
    raw_asio::read(client, raw_asio::dynamic_buffer(out.answer), ec);
    EXPECT_EQ(ec, raw_asio::error::eof) << ec.message();
    client.close(ec);
    server.join();
    for (auto& line : logs.lines()) {
        // The sending side's own line comes once the test lets it go.
        if (line.find(" rpc::socket: ") != std::string::npos && line.find("Outgoing rpc stream") == std::string::npos)
            out.lines.push_back(std::move(line));
    }
    return out;
}

// Each frame cut after its first byte, inside its header, and in the middle
// of its payload.
std::vector<std::string> in_pieces(const std::vector<std::string>& frames) {
    std::vector<std::string> pieces;
    for (const auto& f : frames) {
        std::size_t from = 0;
        for (std::size_t cut : {std::size_t{1}, std::size_t{5}, f.size() / 2, f.size()}) {
            if (cut <= from || cut > f.size()) continue;
            pieces.push_back(f.substr(from, cut - from));
            from = cut;
        }
    }
    return pieces;
}

std::string failed(raw_ws::error e) {
    const auto ec = raw_ws::make_error_code(e);
    return fmt::format("SocketFailed(Error {{ category: \"{}\", code: {}, message: \"{}\" }})", ec.category().name(),
                       ec.value(), ec.message());
}

struct SocketCase {
    const char* name;
    std::vector<std::string> frames;
    bool end_stream = false;  // the client ends its side instead of closing
    Outcome expected;
};

const std::string kReceived = "trace rpc::socket: [peer] Received ";
const std::string kClosedByClose = "debug rpc::socket: [peer] Received CloseFrame";
const std::string kPingLine = "trace rpc::socket: [peer] Received Ping";
const std::string kStatus = "trace rpc::socket: [peer] Socket status changed to ";
const std::string kByeFrame = client_frame(kClose, close_body(1000));
const std::string kByeAnswer = server_frame(kClose, close_body(1000));

// A case that ends with the client's close frame.
SocketCase closing(const char* name, std::vector<std::string> frames, std::vector<std::string> messages,
                   std::string answer, std::vector<std::string> lines) {
    frames.push_back(kByeFrame);
    lines.push_back(kClosedByClose);
    lines.push_back(kStatus + "SocketClosed");
    return {name, std::move(frames), false, {std::move(messages), answer + kByeAnswer, std::move(lines), "SocketClosed"}};
}

// A case the WebSocket fails, answering with a close frame of `code`.
SocketCase failing(const char* name, std::vector<std::string> frames, std::uint16_t code, raw_ws::error e,
                   std::vector<std::string> messages = {}, std::vector<std::string> lines = {}) {
    lines.push_back("error rpc::socket: [peer] Websocket error " + raw_ws::make_error_code(e).message());
    lines.push_back(kStatus + failed(e));
    return {name, std::move(frames), false,
            {std::move(messages), server_frame(kClose, close_body(code)), std::move(lines), failed(e)}};
}

std::vector<SocketCase> socket_cases() {
    const std::string a = opened("a"), b = opened("b");
    const std::string mid = envelope(300), wide = envelope(70000), huge = envelope(300 * 1024);
    const std::string utf8 = R"({"type":"envelope","destination":"d","origin":"o","payload":"caf)" "\xC3\xA9 \xF0\x9F\x98\x80\"}";
    std::vector<std::string> burst_frames, burst_messages, burst_lines;
    for (int i = 0; i < 40; ++i) {
        const std::string m = opened("m" + std::to_string(i));
        burst_frames.push_back(client_frame(kText, m));
        burst_messages.push_back(m);
        burst_lines.push_back(kReceived + m);
        if (i == 20) {
            burst_frames.push_back(client_frame(kPing, "half"));
            burst_lines.push_back(kPingLine);
        }
    }
    // Frames that straddle the ends of the receive buffer's reads.
    std::vector<std::string> long_frames, long_messages, long_lines;
    for (int i = 0; i < 50; ++i) {
        const std::string m = envelope(11000 + 37 * i);
        long_frames.push_back(client_frame(kText, m));
        long_messages.push_back(m);
        long_lines.push_back(kReceived + m);
    }
    return {
        closing("a burst past the read buffer", long_frames, long_messages, {}, long_lines),
        closing("texts of each length form", {client_frame(kText, a), client_frame(kText, mid), client_frame(kText, wide)},
                {a, mid, wide}, {}, {kReceived + a, kReceived + mid, kReceived + wide}),
        closing("a text past the read buffer", {client_frame(kText, huge), client_frame(kText, a)}, {huge, a}, {},
                {kReceived + huge, kReceived + a}),
        closing("UTF-8 text", {client_frame(kText, utf8)}, {utf8}, {}, {kReceived + utf8}),
        closing("text that is no message", {client_frame(kText, ""), client_frame(kText, "{}"), client_frame(kText, a)},
                {a}, {},
                {kReceived, "error rpc::socket: Deserialization error:\n response: ,\n error: EOF while parsing a value at line 1 column 0",
                 kReceived + "{}", "error rpc::socket: Deserialization error:\n response: {},\n error: missing field `type`",
                 kReceived + a}),
        closing("a fragmented text", {client_frame(kTextPart, a.substr(0, 5)), client_frame(kMore, a.substr(5, 9)),
                                      client_frame(kMore, ""), client_frame(kLast, a.substr(14))},
                {a}, {}, {kReceived + a}),
        closing("a ping between fragments",
                {client_frame(kTextPart, a.substr(0, 7)), client_frame(kPing, "mid"), client_frame(kLast, a.substr(7)),
                 client_frame(kText, b)},
                {a, b}, server_frame(kPong, "mid"), {kPingLine, kReceived + a, kReceived + b}),
        closing("pings", {client_frame(kPing, ""), client_frame(kText, a), client_frame(kPing, std::string(125, 'q'))}, {a},
                server_frame(kPong, "") + server_frame(kPong, std::string(125, 'q')), {kPingLine, kReceived + a, kPingLine}),
        closing("a pong", {client_frame(kPong, "xy"), client_frame(kText, a)}, {a}, {},
                {"warning rpc::socket: [peer] Ignoring received Pong([120, 121])", kReceived + a}),
        closing("binary", {client_frame(kBinary, "\x01\x02\x03"), client_frame(kText, a)}, {a}, {},
                {"warning rpc::socket: [peer] Ignoring received Binary([1, 2, 3])", kReceived + a}),
        closing("a burst with a ping inside", burst_frames, burst_messages, server_frame(kPong, "half"), burst_lines),
        {"a close with its reason",
         {client_frame(kText, a), client_frame(kClose, close_body(1001, "bye")), client_frame(kText, b)},
         false,
         {{a}, server_frame(kClose, close_body(1001)), {kReceived + a, kClosedByClose, kStatus + "SocketClosed"}, "SocketClosed"}},
        {"an empty close",
         {client_frame(kClose, "")},
         false,
         {{}, server_frame(kClose, close_body(1000)), {kClosedByClose, kStatus + "SocketClosed"}, "SocketClosed"}},
        {"the end of the stream between frames",
         {client_frame(kText, a)},
         true,
         {{a}, {}, {kReceived + a, "trace rpc::socket: [peer] Socket is closed by other side, receiver job shut down", kStatus + "SocketClosed"},
          "SocketClosed"}},
        {"the end of the stream inside a frame",
         {client_frame(kText, a), client_frame(kText, b).substr(0, 9)},
         true,
         {{a}, {}, {kReceived + a, "trace rpc::socket: [peer] Socket is closed by other side, receiver job shut down", kStatus + "SocketClosed"},
          "SocketClosed"}},
        failing("invalid UTF-8", {client_frame(kText, a), client_frame(kText, "{\"\xC3\x28\"}")}, 1007,
                raw_ws::error::bad_frame_payload, {a}, {kReceived + a}),
        failing("invalid UTF-8 across fragments", {client_frame(kTextPart, "\xE2\x82"), client_frame(kLast, "(")}, 1007,
                raw_ws::error::bad_frame_payload),
        failing("a message past the limit", {client_head(kText, 16 * 1024 * 1024 + 1)}, 1009, raw_ws::error::message_too_big),
        failing("fragments past the limit",
                {client_frame(kTextPart, std::string(70000, 'x')), client_head(kMore, 16 * 1024 * 1024)}, 1009,
                raw_ws::error::message_too_big),
        failing("a reserved bit", {client_frame(kText | 0x40, a)}, 1002, raw_ws::error::bad_reserved_bits),
        failing("an unmasked frame", {client_frame(kText, a, false)}, 1002, raw_ws::error::bad_unmasked_frame),
        failing("a reserved opcode", {client_frame(0x83, "x")}, 1002, raw_ws::error::bad_opcode),
        failing("a continuation without a start", {client_frame(kLast, a)}, 1002, raw_ws::error::bad_continuation),
        failing("a text inside a fragmented text", {client_frame(kTextPart, "x"), client_frame(kText, a)}, 1002,
                raw_ws::error::bad_data_frame),
        failing("a length not in its shortest form", {client_frame(kText, a, true, 2)}, 1002, raw_ws::error::bad_size),
        failing("a fragmented ping", {client_frame(0x09, "x")}, 1002, raw_ws::error::bad_control_fragment),
        failing("a long ping", {client_frame(kPing, std::string(126, 'x'))}, 1002, raw_ws::error::bad_control_size),
        failing("a close of one byte", {client_frame(kClose, "\x03")}, 1002, raw_ws::error::bad_close_size),
        failing("a close with a reserved code", {client_frame(kClose, close_body(1005))}, 1002,
                raw_ws::error::bad_close_code),
    };
}

TEST(RawFrames, TheReceiverAnswersEveryFrameAsTheWebSocketDoes) {
    for (const auto& c : socket_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve_raw({std::accumulate(c.frames.begin(), c.frames.end(), std::string())}, c.end_stream), c.expected);
        EXPECT_EQ(serve_raw(in_pieces(c.frames), c.end_stream), c.expected);
    }
}

}  // namespace
}  // namespace wox::rpc

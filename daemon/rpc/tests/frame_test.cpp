// The socket writer puts text frames straight into the gathered bytes; they
// must be the very bytes the WebSocket itself writes for the same message.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <memory>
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

#include "rpc/base64.h"
#include "rpc/message.h"
#include "rpc/socket.h"
#include "rpc/tests/raw_handshake.h"
#include "rpc/websocket.h"

namespace wox::rpc {
namespace {

namespace frame_asio = boost::asio;
using frame_tcp = boost::asio::ip::tcp;

// Message lengths on both sides of each header form, and texts that are not ASCII.
std::vector<std::string> frame_texts() {
    std::vector<std::string> texts;
    for (std::size_t n : {0, 1, 125, 126, 127, 65535, 65536, 70001}) {
        std::string t(n, 'x');
        for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + i % 26);
        texts.push_back(std::move(t));
    }
    texts.push_back("{\"payload\":\"caf\xC3\xA9 \\\"\xF0\x9F\x98\x80\\\"\"}");
    return texts;
}

// A WebSocket server that writes `count` messages, each by `write_twice`
// (by the WebSocket, then gathered directly), then ends its side; answers the
// raw bytes a client reads after its opening handshake, to the end.
using WriteTwice = std::function<frame_asio::awaitable<void>(WsStream&, std::size_t)>;

std::string bytes_after_handshake(std::size_t count, const WriteTwice& write_twice) {
    frame_asio::io_context io;
    frame_tcp::acceptor acceptor(io, frame_tcp::endpoint(frame_asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::atomic<bool> served{false};
    frame_asio::co_spawn(
        io,
        [&]() -> frame_asio::awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(frame_asio::as_tuple(frame_asio::use_awaitable));
            EXPECT_FALSE(ec);
            WsStream ws = prepare_websocket(std::move(socket));
            auto [accepted] = co_await ws.async_accept(frame_asio::as_tuple(frame_asio::use_awaitable));
            EXPECT_FALSE(accepted);
            ws.text(true);
            for (std::size_t i = 0; i < count; ++i) co_await write_twice(ws, i);
            auto [drained] = co_await ws.next_layer().async_drain(frame_asio::as_tuple(frame_asio::use_awaitable));
            EXPECT_FALSE(drained);
            // The client reads to the end: wrong lengths show as a mismatch, not a hang.
            boost::system::error_code ignored;
            ws.next_layer().next_layer().socket().shutdown(frame_tcp::socket::shutdown_send, ignored);
            served = true;
        },
        frame_asio::detached);
    std::thread server([&] { io.run(); });

    // The opening handshake by hand, read byte by byte: what follows it on
    // the socket is left there, untouched.
    frame_tcp::socket client(io);
    client.connect(frame_tcp::endpoint(frame_asio::ip::make_address("127.0.0.1"), port));
    boost::system::error_code ec;
    const std::string response = testing::raw_handshake(client, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.rfind("HTTP/1.1 101", 0), 0u) << response;
    std::string arrived;
    if (!ec) {
        frame_asio::read(client, frame_asio::dynamic_buffer(arrived), ec);
        EXPECT_EQ(ec, frame_asio::error::eof) << ec.message();
    }
    client.shutdown(frame_tcp::socket::shutdown_both);
    client.close();
    server.join();
    // The client may have read the last byte before the server saw its
    // drain complete: checked once the server is done.
    EXPECT_TRUE(served);
    return arrived;
}

TEST(TextFrame, GatheredFramesAreTheWebSocketsOwnBytes) {
    const auto texts = frame_texts();
    const std::string arrived =
        bytes_after_handshake(texts.size(), [&](WsStream& ws, std::size_t i) -> frame_asio::awaitable<void> {
            const std::string& t = texts[i];
            auto [wrote, n] = co_await ws.async_write(frame_asio::buffer(t), frame_asio::as_tuple(frame_asio::use_awaitable));
            EXPECT_FALSE(wrote);
            EXPECT_TRUE(ws.is_open());
            EXPECT_TRUE(ws.next_layer().append_now(text_frame_head(t.size()), t));
        });
    std::string expected;
    for (const auto& t : texts) {
        const std::string frame = std::string(text_frame_head(t.size())) + t;
        expected += frame + frame;
    }
    EXPECT_EQ(arrived.size(), expected.size());
    EXPECT_TRUE(arrived == expected);
}

// Envelopes whose texts straddle each header form, each gathered in place
// with a size hint that is exact, too small (the header grows) or too large
// (it shrinks); payloads with quotes and non-ASCII text are escaped on the way.
struct InPlaceCase {
    std::optional<std::string> payload;  // an envelope's; none: a route opened
    std::size_t at_least;
};

const util::Uid kDestination = util::Uid::generate();
const util::Uid kOrigin = util::Uid::generate();

TransportMessage message_of(const InPlaceCase& c) {
    if (!c.payload) return TransportMessage(RouteOpened{kOrigin});
    return TransportMessage(Envelope{kDestination, kOrigin, *c.payload});
}

std::vector<InPlaceCase> in_place_cases() {
    const std::size_t base = message_of({std::string(), 0}).to_json().size();
    std::vector<InPlaceCase> cases;
    for (std::size_t length : {base, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536},
                               std::size_t{70001}}) {
        const std::string payload(length - base, 'p');
        for (std::size_t hint : {payload.size(), std::size_t{0}, std::size_t{1} << 17}) cases.push_back({payload, hint});
    }
    const std::string quoted = "{\"data\":\"caf\xC3\xA9 \\ \x01\xFF\"}";
    cases.push_back({quoted, quoted.size()});
    cases.push_back({std::nullopt, 0});
    return cases;
}

TEST(TextFrame, FramesGatheredInPlaceAreTheWebSocketsOwnBytes) {
    const auto cases = in_place_cases();
    const std::string arrived =
        bytes_after_handshake(cases.size(), [&](WsStream& ws, std::size_t i) -> frame_asio::awaitable<void> {
            const TransportMessage message = message_of(cases[i]);
            const std::string text = message.to_json();
            auto [wrote, n] =
                co_await ws.async_write(frame_asio::buffer(text), frame_asio::as_tuple(frame_asio::use_awaitable));
            EXPECT_FALSE(wrote);
            EXPECT_TRUE(gather_frame(ws.next_layer(), message, cases[i].at_least)) << text.size();
        });
    std::string expected;
    for (const auto& c : cases) {
        const std::string text = message_of(c).to_json();
        const std::string frame = std::string(text_frame_head(text.size())) + text;
        expected += frame + frame;
    }
    EXPECT_EQ(arrived.size(), expected.size());
    EXPECT_TRUE(arrived == expected);
}

// A gathering stream over a connected loopback socket, for the tests that
// look only at what it gathers.
struct LoopbackGathering {
    frame_asio::io_context io;
    frame_tcp::acceptor acceptor{io, frame_tcp::endpoint(frame_asio::ip::make_address("127.0.0.1"), 0)};
    frame_tcp::socket client{io};
    std::optional<GatheringStream> stream;

    LoopbackGathering() {
        client.connect(acceptor.local_endpoint());
        stream.emplace(acceptor.accept());
    }
};

TEST(TextFrame, InPlaceFramesStopShortOfTheLimit) {
    LoopbackGathering loopback;
    GatheringStream& stream = *loopback.stream;
    EXPECT_TRUE(stream.append_now("", std::string(kGatherLimit / 2, 'b')));
    // A hint below the text's length: the text itself reaches the limit,
    // and what was written of it is taken back.
    EXPECT_FALSE(gather_frame(stream, message_of({std::string(kGatherLimit / 2, 'p'), 0}), 0));
    EXPECT_EQ(stream.gather_buffer(0)->size(), kGatherLimit / 2);
}

// A chunk item's frame is written with its Base64 text made in place; its
// bytes and its header must be those of the item's usual text, also where
// that text crosses from one header form to the next.
TEST(TextFrame, ChunkFramesWrittenInPlaceAreTheUsualBytes) {
    LoopbackGathering loopback;
    GatheringStream& stream = *loopback.stream;
    const util::Uid id = util::Uid::generate();
    std::vector<std::size_t> sizes = {0, 1, 2, 8192};
    for (std::size_t n = 48950; n < 49150; ++n) sizes.push_back(n);
    for (std::size_t n : sizes) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 3);
        const std::string payload = RpcMessage(StreamData{id, Json(encode_base64(bytes))}).to_json();
        const std::string text = TransportMessage(Envelope{kDestination, kOrigin, payload}).to_json();
        const TransportMessage in_place(Envelope(kDestination, kOrigin, StreamData{id, Json::binary(bytes)}));
        ASSERT_TRUE(gather_frame(stream, in_place, std::get<Envelope>(in_place.value).payload_size_hint())) << n;
        std::string* gathered = stream.gather_buffer(0);
        ASSERT_NE(gathered, nullptr);
        EXPECT_TRUE(*gathered == std::string(text_frame_head(text.size())) + text) << n;
        gathered->clear();
    }
}

// A stream's chunk frames gather back to back into one buffer, which grows
// at once to a flush's size and past it; small frames between them keep
// their place.
TEST(TextFrame, ChunkFramesGatheredBackToBackKeepTheirBytesAndOrder) {
    LoopbackGathering loopback;
    GatheringStream& stream = *loopback.stream;
    const util::Uid id = util::Uid::generate();
    std::string expected;
    for (std::size_t i = 0; i < 48; ++i) {
        std::vector<std::uint8_t> bytes(i % 7 == 6 ? 100 + i : 8192);
        for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>(j * 31 + i);
        const std::string payload = RpcMessage(StreamData{id, Json(encode_base64(bytes))}).to_json();
        const std::string text = TransportMessage(Envelope{kDestination, kOrigin, payload}).to_json();
        expected += std::string(text_frame_head(text.size())) + text;
        const TransportMessage in_place(Envelope(kDestination, kOrigin, StreamData{id, Json::binary(bytes)}));
        ASSERT_TRUE(gather_frame(stream, in_place, std::get<Envelope>(in_place.value).payload_size_hint())) << i;
    }
    std::string* gathered = stream.gather_buffer(0);
    ASSERT_NE(gathered, nullptr);
    EXPECT_GT(gathered->size(), kGatherEnough);
    EXPECT_EQ(gathered->size(), expected.size());
    EXPECT_TRUE(*gathered == expected);
}

TEST(TextFrame, NothingIsGatheredPastTheLimit) {
    LoopbackGathering loopback;
    GatheringStream& stream = *loopback.stream;
    const std::string big(kGatherLimit / 2, 'b');
    EXPECT_TRUE(stream.append_now("", big));
    // A write that would reach the limit is left to the waiting road.
    EXPECT_FALSE(stream.append_now(big, "x"));
}

// A connection whose bytes go out in bursts keeps its room for gathering
// between them; once it stays idle the room is given back, so idle
// connections stay small.
TEST(GatheringStreamRoom, KeptBetweenBurstsAndGivenBackWhenIdle) {
    LoopbackGathering loopback;
    GatheringStream& stream = *loopback.stream;
    loopback.client.non_blocking(true);
    std::vector<char> sink(1 << 20);
    const std::string burst(kGatherEnough, 'x');
    std::size_t arrived = 0;
    // Runs the stream's handlers until `done`, reading what reaches the client.
    auto run_until = [&](const bool& done) {
        while (!done) {
            loopback.io.poll_one();
            boost::system::error_code ec;
            arrived += loopback.client.read_some(frame_asio::buffer(sink), ec);
        }
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(stream.append_now("", burst));
        bool drained = false;
        stream.async_drain([&](boost::system::error_code) { drained = true; });
        run_until(drained);
        EXPECT_GE(stream.write_room(), kGatherEnough) << i;
    }
    // Nothing more is written: the room goes after a while.
    loopback.io.restart();
    loopback.io.run();
    EXPECT_LE(stream.write_room(), 2 * kGatherKeep);
    // Every burst went out whole.
    loopback.client.non_blocking(false);
    while (arrived < 3 * burst.size()) arrived += loopback.client.read_some(frame_asio::buffer(sink));
    EXPECT_EQ(arrived, 3 * burst.size());
}

// A connection still waiting for the client's bytes when the runtime shuts
// down: the task waiting on it holds the stream, as the socket's receiving
// task does, and goes with the runtime instead of keeping both alive.
TEST(GatheringStreamShutdown, AWaitingReceiveGoesWithTheRuntime) {
    std::weak_ptr<WsStream> watched;
    {
        frame_asio::io_context io;
        frame_tcp::acceptor acceptor(io, frame_tcp::endpoint(frame_asio::ip::make_address("127.0.0.1"), 0));
        frame_tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        auto ws = std::make_shared<WsStream>(prepare_websocket(acceptor.accept()));
        watched = ws;
        ws->next_layer().frames_begin();
        frame_asio::co_spawn(
            io,
            [ws]() -> frame_asio::awaitable<void> {
                co_await ws->next_layer().async_receive(frame_asio::use_awaitable);
            },
            frame_asio::detached);
        ws.reset();
        io.poll();
        ASSERT_FALSE(watched.expired());  // waiting for the client
    }
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace wox::rpc

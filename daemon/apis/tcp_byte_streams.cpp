#include "apis/tcp_byte_streams.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "logging/log.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::apis {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One read takes up to kReadBuffer bytes; they go out in chunks of at most
// kChunkSize, the size a chunk has always had on the wire. A connection
// whose bytes fill a whole read gets a buffer of kBusyReadBuffer: fewer,
// larger reads carry a busy peer's bytes further.
constexpr std::size_t kChunkSize = 8192;
constexpr std::size_t kReadBuffer = 8 * kChunkSize;
constexpr std::size_t kBusyReadBuffer = 32 * kChunkSize;
// Turns of the executor a writer waits for the client's next chunk before
// it pushes out the bytes the kernel holds back.
constexpr int kHoldTurns = 4;

// Writes what the socket takes without waiting; a full socket is no error.
// With `more`, the kernel may hold the bytes back until the next write fills
// a segment: one wake-up of the peer per segment instead of per chunk.
std::size_t write_now(tcp::socket& socket, std::span<const std::uint8_t> bytes, bool more,
                      boost::system::error_code& error) {
    if (!socket.non_blocking()) socket.non_blocking(true, error);
    if (error) return 0;
    const std::size_t n =
        socket.send(asio::buffer(bytes.data(), bytes.size()), more ? MSG_MORE : 0, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        error.clear();
        return 0;
    }
    return error ? 0 : n;
}

// Sends what writes with `more` left held back.
void push_held(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

const ByteStreamLogs kAcceptedConnectionLogs{
    "apis::unix_socket_api", "spawn_socket_reader: {}", "spawn_socket_reader: {}", false,
    "spawn_socket_writer: {}", "spawn_socket_writer: {}", false,
};
const ByteStreamLogs kConnectedStreamLogs{
    "apis::tcp_socket_api", nullptr, "Error on writing to chan: {}", true,
    nullptr, "Error on writing to tcp socket: {}", true,
};

WriteHalf::~WriteHalf() {
    boost::system::error_code ignored;
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

std::string system_text(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return util::Error::sys(error.value()).message();
    return error.message();
}

util::Result<Halves> split_connection(tcp::socket socket) {
    int copy = ::dup(socket.native_handle());
    if (copy < 0) return util::Error::last_os_error();
    boost::system::error_code error;
    tcp::socket writing(socket.get_executor());
    writing.assign(tcp::v4(), copy, error);
    if (error) {
        ::close(copy);
        return util::Error::sys(error.value());
    }
    return Halves{ReadHalf{std::move(socket)}, WriteHalf(std::move(writing))};
}

asio::awaitable<void> run_socket_reader(const ByteStreamLogs& logs, ReadHalf half, rpc::Sender<rpc::Base64> output) {
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
        auto reading = half.socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto [error, n] = co_await std::move(reading);
        if (error == asio::error::eof) break;
        if (error) {
            if (logs.read_error) LOG_ERROR(logs.target, fmt::runtime(logs.read_error), system_text(error));
            break;
        }
        if (n == 0) break;
        bool sent = true;
        for (std::size_t at = 0; at < n && sent; at += kChunkSize) {
            auto sending = output.send(rpc::Base64::copy_of(std::string_view(buffer.data() + at, std::min(kChunkSize, n - at))));
            sent = static_cast<bool>(co_await std::move(sending));
        }
        if (!sent) {
            rpc::SendError gone;
            LOG_ERROR(logs.target, fmt::runtime(logs.send_error),
                      logs.send_error_debug_form ? gone.debug_text() : gone.to_string());
            break;
        }
        if (n == buffer.size() && buffer.size() < kBusyReadBuffer) buffer.resize(kBusyReadBuffer);
    }
}

asio::awaitable<void> run_socket_writer(const ByteStreamLogs& logs, rpc::Receiver<rpc::Base64> input,
                                        WriteHalf half) {
    // Bytes written with `more` that the kernel may still hold back.
    bool held = false;
    for (;;) {
        if (held) {
            // The next chunk is usually a few turns of the executor away; when
            // none comes, what is held goes out.
            for (int turn = 0; turn < kHoldTurns && !input.has_queued(); ++turn) {
                auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_await std::move(yielding);
            }
            if (!input.has_queued()) {
                push_held(half.socket());
                held = false;
            }
        }
        auto element = input.try_recv();
        if (!element) {
            auto receiving = input.recv();
            element = co_await std::move(receiving);
        }
        if (!element) break;
        if (auto* failure = std::get_if<rpc::FailureInfo>(&*element)) {
            if (logs.failure_element) LOG_ERROR(logs.target, fmt::runtime(logs.failure_element), failure->debug_text());
            break;
        }
        const rpc::Base64& chunk = std::get<0>(*element);
        if (logs.trace_chunks) LOG_TRACE(logs.target, "Receiving: {}", chunk.debug_text());
        auto bytes = chunk.as_bytes();
        if (bytes.empty()) continue;
        // What the socket takes at once needs no operation of its own; the
        // rest waits for room as usual (and pushes out what was held).
        boost::system::error_code error;
        std::size_t written = write_now(half.socket(), bytes, true, error);
        held = !error && written == bytes.size();
        if (!error && written < bytes.size()) {
            auto writing = asio::async_write(half.socket(), asio::buffer(bytes.data() + written, bytes.size() - written),
                                             asio::as_tuple(asio::use_awaitable));
            auto [later_error, later] = co_await std::move(writing);
            error = later_error;
            written += later;
        }
        std::string failed;
        if (error)
            failed = system_text(error);
        else if (written != bytes.size())
            failed = "failed to write whole buffer";
        if (!failed.empty()) {
            LOG_ERROR(logs.target, fmt::runtime(logs.write_error), failed);
            break;
        }
    }
    // The receiving end goes first, then the half shuts the connection down
    // for sending.
    { auto done = std::move(input); }
}

}  // namespace wox::apis

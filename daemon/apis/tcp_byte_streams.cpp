#include "apis/tcp_byte_streams.h"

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
// kChunkSize, the size a chunk has always had on the wire.
constexpr std::size_t kChunkSize = 8192;
constexpr std::size_t kReadBuffer = 8 * kChunkSize;

// Writes what the socket takes without waiting; a full socket is no error.
std::size_t write_now(tcp::socket& socket, std::span<const std::uint8_t> bytes, boost::system::error_code& error) {
    if (!socket.non_blocking()) socket.non_blocking(true, error);
    if (error) return 0;
    const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        error.clear();
        return 0;
    }
    return error ? 0 : n;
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
    }
}

namespace {

// Chunks taken from the client's stream while they keep coming are written
// with one system call, up to this many bytes (small enough for the heap to
// hand the buffer back and forth cheaply).
constexpr std::size_t kWriteGather = 8 * kChunkSize;
// Turns of the executor a gathering write lets the stream's pump take
// before the bytes go out anyway.
constexpr int kGatherTurns = 4;

// Writes all of `bytes`: what the socket takes at once without an
// operation of its own, the rest waiting for room as usual. The failure's
// text, or empty.
asio::awaitable<std::string> write_whole(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    boost::system::error_code error;
    std::size_t written = write_now(socket, bytes, error);
    if (!error && written < bytes.size()) {
        auto writing = asio::async_write(socket, asio::buffer(bytes.data() + written, bytes.size() - written),
                                         asio::as_tuple(asio::use_awaitable));
        auto [later_error, later] = co_await std::move(writing);
        error = later_error;
        written += later;
    }
    if (error) co_return system_text(error);
    if (written != bytes.size()) co_return "failed to write whole buffer";
    co_return std::string();
}

// Writes the gathered bytes out and empties them; false (the failure
// logged) when the write failed.
asio::awaitable<bool> write_gathered(const ByteStreamLogs& logs, tcp::socket& socket,
                                     std::vector<std::uint8_t>& gathered) {
    auto writing = write_whole(socket, gathered);
    std::string failed = co_await std::move(writing);
    gathered.clear();
    if (failed.empty()) co_return true;
    LOG_ERROR(logs.target, fmt::runtime(logs.write_error), failed);
    co_return false;
}

// The next element queued now, or after the stream's pump had a few turns
// to bring one; nullopt when none came (or the stream ended).
asio::awaitable<std::optional<rpc::StreamElement<rpc::Base64>>> element_soon(rpc::Receiver<rpc::Base64>& input) {
    auto element = input.try_recv();
    for (int turn = 0; !element && turn < kGatherTurns; ++turn) {
        auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await std::move(yielding);
        element = input.try_recv();
    }
    co_return element;
}

}  // namespace

asio::awaitable<void> run_socket_writer(const ByteStreamLogs& logs, rpc::Receiver<rpc::Base64> input,
                                        WriteHalf half) {
    // Each chunk's own trace line comes before its write, as the chunks come.
    const bool one_by_one = logs.trace_chunks && log::enabled(logs.target, log::Level::Trace);
    std::vector<std::uint8_t> gathered;
    for (;;) {
        std::optional<rpc::StreamElement<rpc::Base64>> element;
        if (!gathered.empty()) {
            // More chunks coming now go out with these, up to kWriteGather.
            if (gathered.size() < kWriteGather) {
                auto taking = element_soon(input);
                element = co_await std::move(taking);
            }
            if (!element) {
                auto writing = write_gathered(logs, half.socket(), gathered);
                if (!co_await std::move(writing)) break;
                continue;
            }
        } else {
            // A connection that waits keeps no buffer.
            std::vector<std::uint8_t>().swap(gathered);
            auto receiving = input.recv();
            element = co_await std::move(receiving);
            if (!element) break;
        }
        if (auto* failure = std::get_if<rpc::FailureInfo>(&*element)) {
            // What came before the failure is written first.
            if (!gathered.empty()) {
                auto writing = write_gathered(logs, half.socket(), gathered);
                if (!co_await std::move(writing)) break;
            }
            if (logs.failure_element) LOG_ERROR(logs.target, fmt::runtime(logs.failure_element), failure->debug_text());
            break;
        }
        const rpc::Base64& chunk = std::get<0>(*element);
        if (logs.trace_chunks) LOG_TRACE(logs.target, "Receiving: {}", chunk.debug_text());
        auto bytes = chunk.as_bytes();
        if (gathered.capacity() == 0) gathered.reserve(kWriteGather + kChunkSize);
        gathered.insert(gathered.end(), bytes.begin(), bytes.end());
        element.reset();
        if (one_by_one) {
            auto writing = write_gathered(logs, half.socket(), gathered);
            if (!co_await std::move(writing)) break;
        }
    }
    // The receiving end goes first, then the half shuts the connection down
    // for sending.
    { auto done = std::move(input); }
}

}  // namespace wox::apis

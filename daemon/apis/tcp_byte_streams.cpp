#include "apis/tcp_byte_streams.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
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

#include "apis/chunk_batch.h"
#include "logging/log.h"
#include "util/blocking.h"
#include "util/fd.h"
#include "util/task.h"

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
// it sends what it gathered and pushes out the bytes the kernel holds back.
constexpr int kHoldTurns = 4;

// The client's chunks are gathered into one send of up to this much: a busy
// stream goes out in few system calls, in segments the kernel fills. A full
// batch is sent by a job of the blocking pool while the next one gathers, so
// the connection's thread goes on reading the client meanwhile. It holds more
// than a credit window of the usual 8 KiB chunks: such a stream goes out
// whenever the client pauses for credit, where it is, with no hand-off.
constexpr std::size_t kGatherMost = 1024 * 1024;

// What a send without waiting took: the bytes, and the errno that stopped it
// (0 for none, also when the socket is full).
struct Sent {
    std::size_t bytes = 0;
    int error = 0;
};

// Sends what the socket takes without waiting. With `more`, the kernel may
// hold back a last partial segment until the next send fills it.
Sent send_now(int fd, const ChunkBatch& batch, bool more) {
    Sent sent;
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    while (sent.bytes < batch.bytes) {
        auto iov = batch.iovecs_from(sent.bytes);
        msghdr message{};
        message.msg_iov = iov.data();
        message.msg_iovlen = iov.size();
        const ssize_t n = ::sendmsg(fd, &message, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) sent.error = errno;
            break;
        }
        sent.bytes += static_cast<std::size_t>(n);
    }
    return sent;
}

// Sends what writes with `more` left held back.
void push_held(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

std::string os_error_text(int error) {
    return system_text(boost::system::error_code(error, boost::system::system_category()));
}

// Sends the client's chunks in batches, one after the other; a full batch
// of a busy stream is sent by a pool job while the next one gathers, the
// last one before a pause is sent at once, where it is, and in full.
class BatchWriter {
public:
    explicit BatchWriter(tcp::socket& socket) : socket_(socket) {}

    // Sends the batch (taking its chunks) after the one in flight; an error
    // text when a send failed. With `more` the batch may still be in flight
    // on return; without, everything sent so far has left, and what the
    // kernel held back is pushed out.
    asio::awaitable<std::optional<std::string>> send(ChunkBatch& batch, bool more) {
        auto before = finish_in_flight();
        if (auto failed = co_await std::move(before)) co_return failed;
        if (batch.empty()) {
            if (!more && held_) push_held(socket_);
            held_ = held_ && more;
            co_return std::nullopt;
        }
        auto sending = std::make_shared<ChunkBatch>(std::move(batch));
        batch = ChunkBatch{};
        held_ = more;
        // The job's own descriptor of the connection: a job that outlives the
        // writer (the runtime stopping) never sends on a closed or reused one.
        // Without one to spare, the batch is sent here.
        if (int copy = more ? ::dup(socket_.native_handle()) : -1; copy >= 0) {
            auto executor = co_await asio::this_coro::executor;
            in_flight_.emplace(
                util::spawn(executor, send_on_pool(std::make_shared<util::UniqueFd>(copy), sending, more)));
            in_flight_batch_ = std::move(sending);
            co_return std::nullopt;
        }
        const Sent sent = send_now(socket_.native_handle(), *sending, more);
        auto rest = send_rest(sending, sent);
        co_return co_await std::move(rest);
    }

private:
    static asio::awaitable<Sent> send_on_pool(std::shared_ptr<util::UniqueFd> fd, std::shared_ptr<ChunkBatch> batch,
                                              bool more) {
        auto job = util::spawn_blocking([fd, batch, more] { return send_now(fd->get(), *batch, more); });
        co_return co_await std::move(job);
    }

    asio::awaitable<std::optional<std::string>> finish_in_flight() {
        if (!in_flight_) co_return std::nullopt;
        auto joining = in_flight_->join();
        auto outcome = co_await std::move(joining);
        in_flight_.reset();
        auto batch = std::move(in_flight_batch_);
        if (outcome.error) std::rethrow_exception(outcome.error);
        if (!outcome.value) throw boost::system::system_error(asio::error::operation_aborted);
        auto rest = send_rest(std::move(batch), *outcome.value);
        co_return co_await std::move(rest);
    }

    // What the socket did not take at once waits for room as usual.
    asio::awaitable<std::optional<std::string>> send_rest(std::shared_ptr<ChunkBatch> batch, Sent sent) {
        if (sent.error) co_return os_error_text(sent.error);
        if (sent.bytes == batch->bytes) co_return std::nullopt;
        std::vector<asio::const_buffer> buffers;
        for (auto piece : batch->pieces_from(sent.bytes)) buffers.emplace_back(piece.data(), piece.size());
        auto writing = asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
        auto [error, written] = co_await std::move(writing);
        if (error) co_return system_text(error);
        if (sent.bytes + written != batch->bytes) co_return std::string("failed to write whole buffer");
        co_return std::nullopt;
    }

    tcp::socket& socket_;
    std::optional<util::TaskHandle<Sent>> in_flight_;
    std::shared_ptr<ChunkBatch> in_flight_batch_;
    bool held_ = false;  // bytes sent with `more` that the kernel may hold back
};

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
    BatchWriter writer(half.socket());
    ChunkBatch batch;
    std::optional<std::string> write_error;
    std::optional<std::string> client_failure;
    bool pending = false;  // a batch gathered, or bytes the kernel may hold back
    for (;;) {
        if (pending && !input.has_queued()) {
            // The next chunk is usually a few turns of the executor away; when
            // none comes, what is gathered and held goes out.
            for (int turn = 0; turn < kHoldTurns && !input.has_queued(); ++turn) {
                auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_await std::move(yielding);
            }
            if (!input.has_queued()) {
                auto sending = writer.send(batch, false);
                write_error = co_await std::move(sending);
                if (write_error) break;
                pending = false;
            }
        }
        auto element = input.try_recv();
        if (!element) {
            auto receiving = input.recv();
            element = co_await std::move(receiving);
        }
        if (!element) break;
        if (auto* failure = std::get_if<rpc::FailureInfo>(&*element)) {
            client_failure = failure->debug_text();
            break;
        }
        rpc::Base64& chunk = std::get<0>(*element);
        if (logs.trace_chunks) LOG_TRACE(logs.target, "Receiving: {}", chunk.debug_text());
        if (chunk.size() == 0) continue;
        batch.add(std::move(chunk));
        pending = true;
        if (batch.bytes >= kGatherMost) {
            auto sending = writer.send(batch, true);
            write_error = co_await std::move(sending);
            if (write_error) break;
        }
    }
    // What came before the end (or the client's failure) is written first.
    if (!write_error) {
        auto sending = writer.send(batch, false);
        write_error = co_await std::move(sending);
    }
    if (write_error) {
        LOG_ERROR(logs.target, fmt::runtime(logs.write_error), *write_error);
    } else if (client_failure && logs.failure_element) {
        LOG_ERROR(logs.target, fmt::runtime(logs.failure_element), *client_failure);
    }
    // The receiving end goes first, then the half shuts the connection down
    // for sending.
    { auto done = std::move(input); }
}

}  // namespace wox::apis

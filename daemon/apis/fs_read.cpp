// GCC 12 reports the optional error of a read block inside a coroutine frame
// as maybe uninitialised; it is always constructed before use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "apis/fs_read.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "apis/fs_content.h"
#include "apis/fs_file.h"
#include "apis/fs_job.h"
#include "apis/fs_ops.h"
#include "logging/log.h"
#include "rpc/base64.h"
#include "rpc/channel.h"
#include "util/task.h"
#include "util/utf8.h"

namespace wox::apis {
namespace {

namespace asio = boost::asio;
using rpc::MethodCall;
using rpc::MethodFuture;
using util::Result;

constexpr const char* kTarget = "apis::fs_api";

using ChunkSender = rpc::Sender<IoResult<rpc::Base64>>;

// One pool job reads this much, then the block goes out in wire-sized
// pieces: a thread hand-off per block instead of one per piece.
constexpr std::size_t kReadBlock = 1024 * 1024;

// What one job read: its bytes already cut into wire-sized pieces (on the
// pool, so the connection's thread copies nothing), then possibly the end or
// a read error.
struct ReadBlock {
    std::vector<rpc::Base64> pieces;
    bool end = false;
    std::optional<util::Error> error;
};

// The open file, shared with the read job in flight (a job outlives a
// cancelled wait).
struct ReadState {
    FileHandle file;

    // Fills a block until it is full, the file ends or a read comes back
    // short (a pipe or a device then streams what it has, not a whole block).
    ReadBlock read_block() {
        ReadBlock block;
        if (!buffer) buffer.reset(new char[kReadBlock]);
        std::size_t size = 0;
        while (size < kReadBlock) {
            std::span<char> room(buffer.get() + size, kReadBlock - size);
            auto read = file.read_some(room);
            if (!read) {
                block.error = std::move(read).error();
                break;
            }
            if (*read == 0) {
                block.end = true;
                break;
            }
            size += *read;
            if (*read < room.size()) break;
        }
        block.pieces.reserve((size + kReadPiece - 1) / kReadPiece);
        for (std::size_t at = 0; at < size; at += kReadPiece) {
            const std::size_t n = std::min(kReadPiece, size - at);
            block.pieces.push_back(rpc::Base64::copy_of(std::string_view(buffer.get() + at, n)));
        }
        return block;
    }

private:
    // Only the one job in flight uses it.
    std::unique_ptr<char[]> buffer;
};

// A job that died shows as the block's error (not a system error).
asio::awaitable<ReadBlock> read_next(std::shared_ptr<ReadState> state) {
    auto job = run_blocking([state]() -> Result<ReadBlock> { return state->read_block(); });
    Result<ReadBlock> read = co_await std::move(job);
    if (read) co_return std::move(read).value();
    ReadBlock failed;
    failed.error = std::move(read).error();
    co_return failed;
}

// Reads the file into the stream until its end, the next block being read
// while this one is sent; an error only when an item could not be sent.
asio::awaitable<util::Status> send_file_to_stream(std::shared_ptr<ReadState> state, ChunkSender& sender) {
    auto executor = co_await asio::this_coro::executor;
    util::TaskHandle<ReadBlock> next = util::spawn(executor, read_next(state));
    for (;;) {
        auto joining = next.join();
        auto outcome = co_await std::move(joining);
        if (outcome.error) std::rethrow_exception(outcome.error);
        if (!outcome.value) co_return util::Error::msg("the read was cancelled");
        std::optional<ReadBlock> read = std::move(outcome.value);
        if (!read->end && !read->error) next = util::spawn(executor, read_next(state));
        for (rpc::Base64& piece : read->pieces) {
            auto sending = sender.send(IoResult<rpc::Base64>::success(std::move(piece)));
            auto sent = co_await std::move(sending);
            if (!sent) co_return std::move(sent).error();
        }
        if (read->error) {
            const util::Error& error = *read->error;
            if (!error.innermost().is_system()) co_return error;
            // A read error is the stream's last item; whether it arrives changes nothing.
            auto sending = sender.send(IoResult<rpc::Base64>::failure(IOError::from_io_error(error)));
            (void)co_await std::move(sending);
            co_return util::Status();
        }
        if (read->end) co_return util::Status();
    }
}

asio::awaitable<void> stream_file(std::shared_ptr<ReadState> state, ChunkSender sender, std::string path) {
    auto sending = send_file_to_stream(state, sender);
    auto outcome = co_await std::move(sending);
    std::optional<util::Error> error;
    if (!outcome) error = std::move(outcome).error().context(util::lossy_utf8(path));
    auto closing = std::move(sender).close(std::move(error));
    co_await std::move(closing);
}

struct Opened {
    std::shared_ptr<ReadState> state;
    std::optional<FileAttributes> attributes;
};

// Opens the file for reading (and reads its attributes when asked), on the pool.
asio::awaitable<Result<Opened>> open_for_reading(std::string path, bool with_attributes) {
    auto job = run_blocking([path, with_attributes]() -> Result<Opened> {
        auto file = FileHandle::open_read(path);
        if (!file) return std::move(file).error().context(path_context(path));
        Opened opened{std::make_shared<ReadState>(), std::nullopt};
        opened.state->file = std::move(*file);
        if (with_attributes) {
            auto st = opened.state->file.metadata();
            if (!st) return std::move(st).error().context(path_context(path));
            opened.attributes = FileAttributes::from_metadata(*st, path);
        }
        return opened;
    });
    co_return co_await std::move(job);
}

// Opens the file and starts its streaming task; the client's stream ends
// empty when the file cannot be opened.
asio::awaitable<Result<IoResult<std::optional<FileAttributes>>>> start_streaming(std::string path,
                                                                                  ChunkSender sender,
                                                                                  bool with_attributes) {
    auto opening = open_for_reading(path, with_attributes);
    auto opened = co_await std::move(opening);
    if (!opened) {
        auto closing = std::move(sender).close();
        co_await std::move(closing);
        co_return into_io_result(Result<std::optional<FileAttributes>>(std::move(opened).error()));
    }
    auto executor = co_await asio::this_coro::executor;
    // Detached: the content flows after the call has answered.
    util::spawn(executor, stream_file(std::move(opened->state), std::move(sender), std::move(path)));
    co_return IoResult<std::optional<FileAttributes>>::success(std::move(opened->attributes));
}

asio::awaitable<Result<IoResult<rpc::Unit>>> read_file(FsState, std::string path, ChunkSender sender) {
    if (log::enabled(kTarget, log::Level::Trace)) LOG_TRACE(kTarget, "FsApi#read_file({})", util::lossy_utf8(path));
    auto starting = start_streaming(std::move(path), std::move(sender), false);
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();
    if (!started->is_success()) co_return IoResult<rpc::Unit>::failure(started->error());
    co_return IoResult<rpc::Unit>::success(rpc::Unit{});
}

asio::awaitable<Result<IoResult<FileAttributes>>> read_file_with_attributes(FsState, std::string path,
                                                                          ChunkSender sender) {
    if (log::enabled(kTarget, log::Level::Trace))
        LOG_TRACE(kTarget, "FsApi#read_file_with_attributes({})", util::lossy_utf8(path));
    auto starting = start_streaming(std::move(path), std::move(sender), true);
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();
    if (!started->is_success()) co_return IoResult<FileAttributes>::failure(started->error());
    co_return IoResult<FileAttributes>::success(*started->value());
}

template <class Method>
Result<MethodFuture> start_reading(FsState state, MethodCall& call, Method method) {
    auto path = rpc::read_argument<ProtocolPath>(call, "path");
    if (!path) return std::move(path).error();
    auto sender = rpc::read_argument<ChunkSender>(call, "byteStream");
    if (!sender) return std::move(sender).error();
    return rpc::to_method_result(method(std::move(state), path->to_native(), std::move(*sender)));
}

}  // namespace

Result<MethodFuture> start_read_file(FsState state, MethodCall& call) {
    return start_reading(std::move(state), call, &read_file);
}

Result<MethodFuture> start_read_file_with_attributes(FsState state, MethodCall& call) {
    return start_reading(std::move(state), call, &read_file_with_attributes);
}

}  // namespace wox::apis

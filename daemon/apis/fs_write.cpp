// GCC 12 reports a variant holding a ProtocolPath inside a coroutine frame as
// maybe uninitialised; it is always constructed before use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "apis/fs_write.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apis/chunk_batch.h"
#include "apis/fs_job.h"
#include "apis/fs_ops.h"
#include "apis/fs_write_ops.h"
#include "apis/sha1.h"
#include "logging/log.h"
#include "util/task.h"
#include "util/utf8.h"

namespace wox::apis {
namespace {

namespace asio = boost::asio;
using rpc::MethodCall;
using rpc::MethodFuture;
using util::Result;

constexpr const char* kTarget = "apis::fs_api";
// A writer whose file is locked by someone else polls the lock: no thread is
// held while it waits, however many writers queue on one file.
constexpr auto kFirstLockPoll = std::chrono::milliseconds(1);
constexpr auto kLongestLockPoll = std::chrono::milliseconds(50);

using ByteReceiver = rpc::Receiver<rpc::Base64>;
using DigestSender = rpc::Sender<IoResult<rpc::Base64>>;
using UnitSender = rpc::Sender<IoResult<rpc::Unit>>;
using DigestOutcome = Result<IoResult<rpc::Base64>>;

bool tracing() { return log::enabled(kTarget, log::Level::Trace); }

// The client's failure of its own stream (or of the route that carried it):
// no system error, so it fails the completion instead of becoming an IOError.
util::Error stream_failure(const rpc::FailureInfo& failure) {
    for (const auto* text : {&failure.request_error, &failure.transport_error, &failure.producer_cancelled,
                             &failure.security_error, &failure.authentication_error})
        if (*text) return util::Error::msg("the byte stream failed: " + **text);
    return util::Error::msg("the byte stream failed");
}

// Chunks are gathered into blocks this large, each written by one pool job
// while the next one gathers.
constexpr std::size_t kWriteBlock = 1024 * 1024;
// While the block before is still being written, gathering goes on up to
// this much: a busy pool or a slow disk does not stop the stream's credit
// at every block.
constexpr std::size_t kWriteBlockMost = 2 * 1024 * 1024;

using Block = std::shared_ptr<ChunkBatch>;

// Writes the block and, when a digest is taken, hashes it in the same job.
asio::awaitable<util::Status> write_block(std::shared_ptr<OwnedFd> file, Block block, std::shared_ptr<Sha1> sha1) {
    auto writing = run_blocking([file, block, sha1] {
        auto status = write_all(file->get(), *block);
        if (status && sha1)
            for (const auto& piece : block->pieces_from(0)) sha1->update(piece);
        return status;
    });
    co_return co_await std::move(writing);
}

// The outcome of the block write in flight, if any.
asio::awaitable<util::Status> written(std::optional<util::TaskHandle<util::Status>>& in_flight) {
    if (!in_flight) co_return util::Status();
    auto joining = in_flight->join();
    auto outcome = co_await std::move(joining);
    in_flight.reset();
    if (outcome.value) co_return std::move(*outcome.value);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return util::Error::msg("the write was cancelled");
}

// Copies every chunk into the file at its position until the stream ends; a
// terminal failure of the stream is an error (after what came before it is
// written). `sha1`, when given, takes every byte written, in order.
asio::awaitable<util::Status> receive_stream_into_file(ByteReceiver& stream, std::shared_ptr<OwnedFd> file,
                                                       std::shared_ptr<Sha1> sha1 = nullptr) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<util::TaskHandle<util::Status>> in_flight;
    // Two blocks take turns: one gathers while the other is written, and a
    // written one is gathered into again instead of a fresh allocation.
    Block block = std::make_shared<ChunkBatch>();
    Block writing;
    std::optional<util::Error> failed;
    for (;;) {
        auto element = stream.try_recv();
        if (!element) {
            auto receiving = stream.recv();
            element = co_await std::move(receiving);
        }
        const bool end = !element;
        if (element) {
            if (auto* failure = std::get_if<rpc::FailureInfo>(&*element)) {
                failed = stream_failure(*failure);
            } else {
                auto& chunk = std::get<rpc::Base64>(*element);
                if (chunk.size() > 0) block->add(std::move(chunk));
            }
        }
        const bool last = end || failed;
        const bool busy = in_flight && !in_flight->is_finished();
        const bool full = block->bytes >= (busy ? kWriteBlockMost : kWriteBlock);
        if (full || (last && !block->empty())) {
            auto before = written(in_flight);
            if (auto status = co_await std::move(before); !status) co_return status;
            Block done = std::move(writing);  // its write is over: free to gather into
            writing = block;
            in_flight.emplace(util::spawn(executor, write_block(file, std::move(block), sha1)));
            if (done) {
                done->clear();
                block = std::move(done);
            } else {
                block = std::make_shared<ChunkBatch>();
            }
        }
        if (last) {
            auto rest = written(in_flight);
            if (auto status = co_await std::move(rest); !status) co_return status;
            if (failed) co_return std::move(*failed);
            co_return util::Status();
        }
    }
}

template <class T>
asio::awaitable<void> deliver(rpc::Sender<IoResult<T>> completion, Result<IoResult<T>> outcome) {
    if (!outcome) {
        auto failing = std::move(completion).fail(outcome.error());
        co_await std::move(failing);
        co_return;
    }
    // Nobody listening any more changes nothing.
    auto sending = completion.send(std::move(*outcome));
    (void)co_await std::move(sending);
}

asio::awaitable<void> close_on_pool(std::shared_ptr<OwnedFd> file) {
    auto closing = run_blocking([file] {
        file->reset();
        return util::Status();
    });
    (void)co_await std::move(closing);
}

// ---------------------------------------------------------------- createFile

asio::awaitable<Result<rpc::Unit>> create_file(FsState, std::string path, std::optional<ByteReceiver> stream,
                                               UnitSender completion) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#create_file({})", util::lossy_utf8(path));
    auto executor = co_await asio::this_coro::executor;
    util::spawn(executor, create_file_task(std::move(path), std::move(stream), std::move(completion)));
    co_return rpc::Unit{};
}

// ---------------------------------------------------------------- writeFile

// What the write's blocking jobs share; the descriptors close with it.
struct WriteState {
    std::string path;
    std::string target;
    OpenMode mode = OpenMode::Create;
    std::optional<rpc::Base64> expected;
    std::shared_ptr<OwnedFd> file = std::make_shared<OwnedFd>();
    std::shared_ptr<OwnedFd> staged = std::make_shared<OwnedFd>();
    bool linkable = false;  // staged beside a missing target, ready to take its name
};

IoResult<rpc::Base64> failure_item(IOError::Kind kind, std::string message, std::string actual_hash = {}) {
    return IoResult<rpc::Base64>::failure(IOError{kind, std::move(message), std::move(actual_hash)});
}

DigestOutcome from_error(util::Error error) { return into_io_result(Result<rpc::Base64>(std::move(error))); }

// Opens the target (unless the early checks already did) and takes its
// exclusive lock, polling while another holder keeps it.
asio::awaitable<util::Status> lock_target(std::shared_ptr<WriteState> st) {
    auto opening = run_blocking([st]() -> Result<bool> {
        if (!*st->file) {
            auto fd = open_target(st->target, st->mode);
            if (!fd) return std::move(fd).error();
            *st->file = std::move(*fd);
        }
        return try_lock_exclusive(st->file->get());
    });
    Result<bool> locked = co_await std::move(opening);
    auto pause = kFirstLockPoll;
    while (locked && !*locked) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, pause);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestLockPoll);
        // A lock that is not granted at once returns at once.
        locked = try_lock_exclusive(st->file->get());
    }
    if (!locked) co_return std::move(locked).error();
    co_return util::Status();
}

// The stream is staged whole first; only then is the target locked, checked
// against the expected digest and rewritten in place.
asio::awaitable<DigestOutcome> write_outcome(std::shared_ptr<WriteState> st, ByteReceiver& stream) {
    auto preparing = run_blocking([st]() -> Result<bool> {
        st->target = write_target(st->path);
        auto early = check_before_receiving(st->target, st->mode, st->expected.has_value());
        if (!early) return std::move(early).error();
        if (early->file_not_found) return false;
        *st->file = std::move(early->opened);
        if (!*st->file) {
            // A target still to be created can become the staged file itself.
            if (auto linkable = create_linkable_staging_file(st->target)) {
                *st->staged = std::move(*linkable);
                st->linkable = true;
                return true;
            }
        }
        auto staged = create_staging_file(st->target);
        if (!staged) return std::move(staged).error().context(path_context(st->target));
        *st->staged = std::move(*staged);
        return true;
    });
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return from_error(std::move(prepared).error());
    if (!*prepared) co_return failure_item(IOError::Kind::FileNotFound, kExpectedFileMissing);

    // The staged bytes are hashed as they are written, while the stream still comes.
    auto sha1 = std::make_shared<Sha1>();
    auto receiving = receive_stream_into_file(stream, st->staged, sha1);
    auto received = co_await std::move(receiving);
    if (!received) co_return from_error(std::move(received).error().context(path_context(st->target)));
    const Digest staged_digest = sha1->finish();

    if (st->linkable) {
        // No copy: the staged file takes the target's name, unless the name
        // was taken meanwhile (then the content is copied as for any file).
        auto linking = run_blocking([st]() -> Result<bool> {
            if (!link_into_place(st->staged->get(), st->target)) return false;
            if (auto released = unlock(st->staged->get()); !released) return std::move(released).error();
            return true;
        });
        auto linked = co_await std::move(linking);
        if (!linked) co_return from_error(std::move(linked).error());
        if (*linked)
            co_return IoResult<rpc::Base64>::success(
                rpc::Base64::copy_of(std::span<const std::uint8_t>(staged_digest)));
    }

    auto locking = lock_target(st);
    auto locked = co_await std::move(locking);
    if (!locked) co_return from_error(std::move(locked).error());

    auto replacing = run_blocking([st, staged_digest]() -> Result<Replacement> {
        std::optional<std::span<const std::uint8_t>> expected;
        if (st->expected) expected = st->expected->as_bytes();
        auto replaced = replace_content(st->file->get(), st->staged->get(), st->target, expected, staged_digest);
        if (auto released = unlock(st->file->get()); !released) return std::move(released).error();
        return replaced;
    });
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return from_error(std::move(replaced).error());
    if (auto* mismatch = std::get_if<HashMismatch>(&*replaced))
        co_return failure_item(IOError::Kind::FileHashMismatch, kHashMismatchText,
                               rpc::encode_base64(std::span<const std::uint8_t>(mismatch->actual)));
    const Digest& digest = std::get<Digest>(*replaced);
    co_return IoResult<rpc::Base64>::success(rpc::Base64::copy_of(std::span<const std::uint8_t>(digest)));
}

std::string expected_hash_text(const std::optional<rpc::Base64>& hash) {
    if (!hash) return "None";
    return "Some(" + hash->debug_text() + ")";
}

asio::awaitable<Result<rpc::Unit>> write_file(FsState, std::string path, ByteReceiver stream,
                                              std::optional<rpc::Base64> expected, OpenMode mode,
                                              DigestSender completion) {
    if (tracing())
        LOG_TRACE(kTarget, "FsApi#write_file {}, mode {}, expected hash: {}", util::lossy_utf8(path),
                  open_mode_name(mode), expected_hash_text(expected));
    auto executor = co_await asio::this_coro::executor;
    util::spawn(executor,
                write_file_task(std::move(path), std::move(expected), mode, std::move(stream), std::move(completion)));
    co_return rpc::Unit{};
}

}  // namespace

asio::awaitable<void> create_file_task(std::string path, std::optional<ByteReceiver> stream, UnitSender completion) {
    auto file = std::make_shared<OwnedFd>();
    auto opening = run_blocking([path, file]() -> util::Status {
        auto fd = create_exclusive(path);
        if (!fd) return std::move(fd).error();
        *file = std::move(*fd);
        return {};
    });
    util::Status outcome = co_await std::move(opening);
    if (outcome && stream) {
        auto receiving = receive_stream_into_file(*stream, file);
        outcome = co_await std::move(receiving);
    }
    stream.reset();  // closed unread if not used up
    auto closing = close_on_pool(file);
    co_await std::move(closing);
    auto delivering = deliver(std::move(completion), into_io_result(std::move(outcome).context(path_context(path))));
    co_await std::move(delivering);
}

asio::awaitable<void> write_file_task(std::string path, std::optional<rpc::Base64> expected_hash, OpenMode mode,
                                      ByteReceiver stream, DigestSender completion) {
    auto st = std::make_shared<WriteState>();
    st->path = std::move(path);
    st->mode = mode;
    st->expected = std::move(expected_hash);
    auto writing = write_outcome(st, stream);
    DigestOutcome outcome = co_await std::move(writing);
    {
        ByteReceiver released = std::move(stream);  // closed unread if not used up
    }
    auto closing_file = close_on_pool(st->file);
    co_await std::move(closing_file);
    auto closing_staged = close_on_pool(st->staged);
    co_await std::move(closing_staged);
    auto delivering = deliver(std::move(completion), std::move(outcome));
    co_await std::move(delivering);
}

Result<MethodFuture> start_create_file(FsState state, MethodCall& call) {
    auto path = rpc::read_argument<ProtocolPath>(call, "path");
    if (!path) return std::move(path).error();
    auto stream = rpc::read_argument<std::optional<ByteReceiver>>(call, "byteStream");
    if (!stream) return std::move(stream).error();
    auto completion = rpc::read_argument<UnitSender>(call, "completion");
    if (!completion) return std::move(completion).error();
    return rpc::to_method_result(
        create_file(std::move(state), path->to_native(), std::move(*stream), std::move(*completion)));
}

Result<MethodFuture> start_write_file(FsState state, MethodCall& call) {
    auto path = rpc::read_argument<ProtocolPath>(call, "path");
    if (!path) return std::move(path).error();
    auto stream = rpc::read_argument<ByteReceiver>(call, "byteStream");
    if (!stream) return std::move(stream).error();
    auto expected = rpc::read_argument<std::optional<rpc::Base64>>(call, "expectedHash");
    if (!expected) return std::move(expected).error();
    auto mode = rpc::read_argument<OpenMode>(call, "openMode");
    if (!mode) return std::move(mode).error();
    auto completion = rpc::read_argument<DigestSender>(call, "completion");
    if (!completion) return std::move(completion).error();
    return rpc::to_method_result(write_file(std::move(state), path->to_native(), std::move(*stream),
                                            std::move(*expected), *mode, std::move(*completion)));
}

}  // namespace wox::apis

#include "apis/watch_api.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "apis/task_executor.h"
#include "logging/log.h"
#include "util/blocking.h"
#include "util/lifetime_wait.h"
#include "util/race.h"
#include "util/semaphore.h"
#include "util/task.h"
#include "util/utf8.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::apis {
namespace {

namespace asio = boost::asio;
using Watcher = std::shared_ptr<watch::Watcher>;
using Stream = rpc::Sender<ProtocolEvent>;

constexpr const char* kTarget = "apis::watch_api";

// Sends of one forwarding task parked on its stream at once. The stream's
// channel holds one event; the parked ones move in behind it, in order, as
// the stream's producer takes them, so a burst goes out as far as the
// client's credit allows in one turn of the connection's thread instead of
// one turn (and one socket write) per event.
constexpr std::uint32_t kParkedSends = 64;

// Only ever touched on the forwarding task's executor (its strand or lane),
// where the sends' completions run too.
struct ParkedSends {
    util::Semaphore room{kParkedSends};
    // One per send still parked or not yet completed; a send's completion
    // removes its own.
    std::list<asio::cancellation_signal> signals;
    bool receiver_gone = false;
};

// A forwarding task that ends, or is stopped, drops what it parked and has
// not reached the stream's channel yet, as a cancelled send drops its item.
struct DropParked {
    std::shared_ptr<ParkedSends> parked;
    ~DropParked() {
        for (auto& signal : parked->signals) signal.emit(asio::cancellation_type::terminal);
    }
};

// Queues the event behind those parked before; takes one unit of room.
void park_send(const std::shared_ptr<ParkedSends>& parked, const asio::any_io_executor& executor,
               rpc::LocalSender<ProtocolEvent>& local, ProtocolEvent event) {
    rpc::StreamElement<ProtocolEvent> element(std::in_place_index<0>, std::move(event));
    if (local.send_now(element)) {
        parked->room.release();
        return;
    }
    auto signal = parked->signals.emplace(parked->signals.end());
    local.send(std::move(element),
               asio::bind_cancellation_slot(
                   signal->slot(),
                   asio::bind_executor(executor, [parked, signal](boost::system::error_code ec, util::SendResult r) {
                       if (!ec && r == util::SendResult::receiver_gone) parked->receiver_gone = true;
                       parked->signals.erase(signal);
                       parked->room.release();
                   })));
}

asio::awaitable<std::optional<watch::WatchEvent>> next_event(util::Receiver<watch::WatchEvent>& events) {
    co_return co_await events.recv();
}

asio::awaitable<void> stream_closed(Stream& stream) {
    auto closing = stream.closed();
    co_await std::move(closing);
}

// Forwards the subscription's events until the client is gone, the watcher
// stops feeding it, or it overflows (then it ends without a word: the caller
// tells the client).
asio::awaitable<void> forward_events(watch::Subscription& subscription, Stream& stream, const std::string& path) {
    const util::Lifetime overflow = subscription.overflow->lifetime();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    rpc::LocalSender<ProtocolEvent> local = stream.local();
    auto parked = std::make_shared<ParkedSends>();
    DropParked drop_parked{parked};
    for (;;) {
        // An event already queued needs no race: the closed signal is looked
        // at first, as a race that polled it first would.
        if (stream.is_closed()) {
            LOG_TRACE(kTarget, "[WatchApi#watch {}] stream is closed by the client, cancelling subscription", path);
            co_return;
        }
        if (overflow.is_terminated()) co_return;
        std::optional<watch::WatchEvent> next = subscription.receiver.try_recv();
        if (!next) {
            auto racing = util::race(next_event(subscription.receiver), stream_closed(stream));
            auto first = co_await std::move(racing);
            if (first.index() == 1) {
                LOG_TRACE(kTarget, "[WatchApi#watch {}] stream is closed by the client, cancelling subscription",
                          path);
                co_return;
            }
            next = std::move(std::get<0>(first));
        }
        if (!next) {
            if (overflow.is_terminated()) co_return;
            LOG_TRACE(kTarget, "Subscription is exhausted, probably Watcher is terminated");
            // What was sent reaches the stream before it ends.
            auto settling = parked->room.acquire(kParkedSends, asio::use_awaitable);
            (void)co_await std::move(settling);
            co_return;
        }
        if (is_ignored_name(next->path)) continue;
        auto event = to_protocol_event(*next);
        if (!event) {
            // The wire cannot name the path; the subscription goes on.
            LOG_TRACE(kTarget, "[WatchApi#watch {}] Skipping {}: its path is not valid UTF-8", path,
                      watch::debug_string(*next));
            continue;
        }
        LOG_TRACE(kTarget, "[WatchApi#watch {}] Send {} to client", path, debug_text(*event));
        // Waits only while as many sends as allowed are parked.
        if (!parked->room.try_acquire()) {
            auto waiting = parked->room.acquire(1, asio::use_awaitable);
            (void)co_await std::move(waiting);
        }
        if (parked->receiver_gone || local.is_closed()) {
            LOG_TRACE(kTarget, "[WatchApi#watch {}] Failed to send event because stream is closed, cancelling "
                      "subscription", path);
            co_return;
        }
        park_send(parked, executor, local, std::move(*event));
    }
}

// Runs one subscription; ending drops it, whose entries then leave the
// watcher's registry. A subscriber that fell behind is stopped wherever it
// waits (a send held up by the client's credit included), its queue dropped
// at once, and its stream closed with the overflow failure, so that the
// client learns that the watch ended and may watch again.
asio::awaitable<void> forward_watch_events(watch::Subscription subscription, Stream stream, std::string path) {
    // One race for the subscription's whole life, not one per event.
    auto forwarding = util::race(forward_events(subscription, stream, path),
                                 util::terminated(subscription.overflow->lifetime()));
    co_await std::move(forwarding);
    if (!subscription.overflow->is_terminated()) co_return;
    subscription.receiver.reset();
    auto failing = std::move(stream).fail(rpc::kStreamOverflowText);
    co_await std::move(failing);
}

asio::awaitable<util::Status> watch_method(Watcher watcher, std::string path, Stream stream) {
    LOG_TRACE(kTarget, "WatchApi#watch {}", util::lossy_utf8(path));
    auto subscribing = WatchApi::subscribe(std::move(watcher), std::move(path), watch::WatchMode::Flat,
                                           std::move(stream));
    co_return co_await std::move(subscribing);
}

asio::awaitable<util::Status> watch_recursively_method(Watcher watcher, std::string path, Stream stream) {
    LOG_TRACE(kTarget, "WatchApi#watch_recursively {}", util::lossy_utf8(path));
    auto subscribing = WatchApi::subscribe(std::move(watcher), std::move(path), watch::WatchMode::Recursive,
                                           std::move(stream));
    co_return co_await std::move(subscribing);
}

// ---------------------------------------------------------------- argument reading

template <auto Method>
util::Result<rpc::MethodFuture> start_watch(Watcher watcher, rpc::MethodCall& call) {
    auto path = rpc::read_argument<ProtocolPath>(call, "path");
    if (!path) return std::move(path).error();
    auto stream = rpc::read_argument<Stream>(call, "stream");
    if (!stream) return std::move(stream).error();
    return rpc::to_method_result(Method(std::move(watcher), path->to_native(), std::move(*stream)));
}

const rpc::ServiceMethod<Watcher> kMethods[] = {
    {"watch", &start_watch<watch_method>},
    {"watchRecursively", &start_watch<watch_recursively_method>},
};

}  // namespace

asio::awaitable<util::Status> WatchApi::subscribe(Watcher watcher, std::string path, watch::WatchMode mode,
                                                  Stream stream) {
    std::optional<util::Result<watch::Subscription>> subscribed;
    std::string failure;
    try {
        auto watching = util::spawn_blocking([watcher, native = path, mode] { return watcher->watch(native, mode); });
        subscribed.emplace(co_await std::move(watching));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!subscribed) co_return util::Error::msg("failed to subscribe to " + util::lossy_utf8(path) + ": " + failure);
    if (!*subscribed) co_return std::move(*subscribed).error();
    auto executor = task_executor(co_await asio::this_coro::executor);
    util::spawn(executor, forward_watch_events(std::move(*subscribed).value(), std::move(stream),
                                               util::lossy_utf8(path)));
    co_return util::Status{};
}

util::Result<rpc::MethodFuture> WatchApi::dispatch(rpc::MethodCall& call) {
    return rpc::dispatch_method(kMethods, call, watcher_);
}

}  // namespace wox::apis

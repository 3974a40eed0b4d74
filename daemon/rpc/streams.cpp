#include "rpc/streams.h"

#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"

// GCC 12 misreads the coroutine frames' own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::rpc {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "rpc::executor";

bool queue_closed(util::SendResult r) { return r == util::SendResult::receiver_gone; }

// An item keeps its value until the socket writes it: its text is made
// only once, inside its frame.
TransportMessage outgoing_envelope(const StreamLink& link, RpcMessage message) {
    if (auto* item = std::get_if<StreamData>(&message.value)) return Envelope(link.route, link.own, std::move(*item));
    return make_envelope(link.own, link.route, std::move(message));
}

// Made in a statement of its own, then awaited: no temporary of the message
// may span the suspension.
asio::awaitable<util::SendResult> queue(const StreamLink& link, RpcMessage message) {
    TransportMessage envelope = outgoing_envelope(link, std::move(message));
    // Room now: queued without a round through the executor.
    if (link.outgoing.send_now(envelope)) co_return util::SendResult::sent;
    co_return co_await link.outgoing.send(std::move(envelope), asio::use_awaitable);
}

// One stream to the peer: a message per permit, until the source ends.
asio::awaitable<void> stream_producer_task(util::Uid id, Budget budget, std::unique_ptr<OutgoingSource> source,
                                           StreamLink link) {
    for (;;) {
        LOG_TRACE(kTarget, "Withdrawing budget for stream {}, {} available", id, budget.available());
        if (!co_await budget.acquire()) break;
        Step step = co_await source->next_step();
        if (auto* data = std::get_if<StepData>(&step)) {
            PendingStreams pending = register_streams(std::move(data->endpoints), link);
            auto sending = queue(link, StreamData{id, std::move(data->value)});
            if (queue_closed(co_await std::move(sending))) {
                discard_streams(std::move(pending), link);
                break;
            }
            start_streams(std::move(pending), link);
            continue;
        }
        std::optional<FailureInfo> error;
        if (auto* failure = std::get_if<StepFailure>(&step)) error = std::move(failure->info);
        if (auto* bad = std::get_if<StepConversionError>(&step)) error = FailureInfo::from_request_error(bad->text);
        auto sending = queue(link, StreamClosed{id, std::move(error)});
        (void)co_await std::move(sending);
        break;
    }
    if (auto entry = link.registry->unregister_stream_to_remote(id)) entry->release();
}

// Moves the peer's items on and grants credit as they are taken.
asio::awaitable<void> incoming_stream_pump(StreamPump& pump, const StreamLink& link, const util::Uid& id) {
    const TransportMessage grant = make_envelope(link.own, link.route, StreamNext{id, kCreditGrant});
    auto first = link.outgoing.send(grant, asio::use_awaitable);
    if (queue_closed(co_await std::move(first))) co_return;
    std::uint32_t credit = kCreditGrant;
    for (;;) {
        if (!co_await pump.take()) co_return;
        --credit;
        if (credit < kCreditLow) {
            auto granting = link.outgoing.send(grant, asio::use_awaitable);
            if (queue_closed(co_await std::move(granting))) co_return;
            credit += kCreditGrant;
        }
        if (co_await pump.hand_over() != StreamPump::Handed::item) co_return;
    }
}

asio::awaitable<void> incoming_stream_task(std::unique_ptr<StreamPump> pump, StreamLink link, util::Uid id) {
    auto pumping = incoming_stream_pump(*pump, link, id);
    co_await std::move(pumping);
    pump.reset();
    (void)link.registry->unregister_stream_from_remote(id);
    auto sending = queue(link, StreamClosed{id, std::nullopt});
    (void)co_await std::move(sending);
}

}  // namespace

PendingStreams::~PendingStreams() = default;

PendingStreams register_streams(Endpoints endpoints, const StreamLink& link) {
    PendingStreams pending;
    for (auto& endpoint : endpoints) {
        if (auto* from = std::get_if<FromRemote>(&endpoint.value)) {
            link.registry->register_stream_from_remote(from->id, link.route, std::move(from->sink));
            pending.ids_.push_back(from->id);
            pending.pumps_.push_back({from->id, std::move(from->pump)});
        } else {
            auto& to = std::get<ToRemote>(endpoint.value);
            auto [budget, controller] = Budget::create();
            // The producer cannot send before the peer's first grant, which
            // reaches it only through the registry entry made here.
            auto producer =
                util::spawn(link.executor, stream_producer_task(to.id, std::move(budget), std::move(to.source), link));
            link.registry->register_stream_to_remote(to.id, link.route, std::move(controller), std::move(producer));
            pending.ids_.push_back(to.id);
            pending.to_remote_.push_back(to.id);
        }
    }
    return pending;
}

void start_streams(PendingStreams pending, const StreamLink& link) {
    for (auto& p : pending.pumps_) util::spawn(link.executor, incoming_stream_task(std::move(p.pump), link, p.id));
    pending.pumps_.clear();
    pending.ids_.clear();
}

void discard_streams(PendingStreams pending, const StreamLink& link) {
    for (auto& p : pending.pumps_) (void)link.registry->unregister_stream_from_remote(p.id);
    for (auto& id : pending.to_remote_) (void)link.registry->unregister_stream_to_remote(id);
    pending.pumps_.clear();
    pending.ids_.clear();
}

void spawn_stream_tasks(Endpoints endpoints, const StreamLink& link) {
    start_streams(register_streams(std::move(endpoints), link), link);
}

}  // namespace wox::rpc

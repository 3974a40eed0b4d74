#include "rpc/executor.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.h"
#include "rpc/json_writer.h"
#include "rpc/streams.h"

// GCC 12 misreads the coroutine frames' own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::rpc {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "rpc::executor";

// The queuing of one message; made in a statement of its own and then
// awaited, so no temporary of the message spans the suspension.
asio::awaitable<util::SendResult> queue(const StreamLink& link, RpcMessage message) {
    return link.outgoing.send(make_envelope(link.own, link.route, std::move(message)), asio::use_awaitable);
}

bool queued(util::SendResult r) { return r == util::SendResult::sent; }

std::string ids_text(const Endpoints& endpoints) {
    std::string out = "[";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (i) out += ", ";
        out += endpoints[i].id().as_str();
    }
    return out + "]";
}

// One call: waits until it is registered, runs the method, answers.
asio::awaitable<void> run_call(util::OneshotReceiver<bool> registered, MethodFuture future, StreamLink link,
                               util::Uid request_id, std::string service, std::string method) {
    (void)co_await registered.recv();
    std::optional<MethodOutcome> outcome;
    try {
        MethodOutcome finished = co_await std::move(future);
        outcome.emplace(std::move(finished));
    } catch (...) {
        // The call task ends; its entry must not outlive it.
        if (auto entry = link.registry->unregister_request(request_id)) entry->release();
        throw;
    }
    if (auto entry = link.registry->unregister_request(request_id)) entry->release();

    std::optional<util::Error> error;
    std::optional<SerializedValue> result;
    if (!*outcome) {
        error = std::move(*outcome).error();
    } else {
        auto written = serialize_return_value(*outcome->value());
        if (written)
            result.emplace(std::move(written).value());
        else
            error = std::move(written).error();
    }
    outcome.reset();

    if (error) {
        LOG_TRACE(kTarget, "Call to {}/{} has failed: {}", service, method, error->message());
        auto sending = queue(link, Failure{request_id, FailureInfo::from_request_error(error->message())});
        (void)co_await std::move(sending);
        co_return;
    }
    LOG_TRACE(kTarget, "Call to {}/{} succeeds, result: {}", service, method, to_compact_json(result->value));
    // The streams the result names are registered before it is queued, so
    // the peer's first grant or item for them is never lost.
    PendingStreams pending = register_streams(std::move(result->endpoints), link);
    auto sending = queue(link, CallResult{request_id, std::move(result->value)});
    if (!queued(co_await std::move(sending))) {
        discard_streams(std::move(pending), link);
        co_return;
    }
    start_streams(std::move(pending), link);
}

struct Executor {
    ExecutorParts& parts;
    std::shared_ptr<Registry> registry;

    StreamLink link_for(const util::Uid& route) const {
        return StreamLink{parts.tasks, registry, parts.outgoing, parts.own, route};
    }

    // False when the outgoing queue is closed.
    asio::awaitable<util::Status> on_call(CallRequest& call, const util::Uid& route) {
        auto dispatched =
            dispatch_call(*parts.services, call.service, call.method, call.request_id, route, std::move(call.args));
        StreamLink link = link_for(route);
        if (!dispatched) {
            const std::string& text = dispatched.error().message();
            LOG_WARN(kTarget, "Call to {}/{} has failed: {}", call.service, call.method, text);
            auto sending = queue(link, Failure{call.request_id, FailureInfo::from_request_error(text)});
            if (!queued(co_await std::move(sending))) {
                LOG_ERROR(kTarget, "Transport is dead: SendError {{ .. }}");
                co_return util::Error::msg("Transport is dead");
            }
            co_return util::Status{};
        }
        LOG_TRACE(kTarget, "Request {} Executing call to {}/{}", call.request_id, call.service, call.method);
        spawn_stream_tasks(std::move(dispatched->endpoints), link);
        // The call is registered before it may run, so a call that finishes
        // at once cannot leave its entry behind.
        auto [open_gate, gate] = util::oneshot<bool>();
        auto task = util::spawn(parts.tasks, run_call(std::move(gate), std::move(dispatched->future), link,
                                                      call.request_id, std::move(call.service), std::move(call.method)));
        registry->register_request(call.request_id, std::move(task), route);
        open_gate.send(true);
        co_return util::Status{};
    }

    asio::awaitable<util::Status> on_data(StreamData& data, const util::Uid& route) {
        const util::Uid id = data.stream_id;
        DeliverOutcome delivered = registry->deliver_stream_item(id, IncomingElement(std::move(data.data)));
        if (!delivered.found) {
            LOG_TRACE(kTarget, "No stream registered for id {}", id);
            co_return util::Status{};
        }
        PutOutcome& put = delivered.put;
        std::optional<FailureInfo> closing;
        switch (put.kind) {
            case PutOutcome::Kind::delivered: {
                std::string ids = log::enabled(kTarget, log::Level::Trace) ? ids_text(put.endpoints) : std::string();
                spawn_stream_tasks(std::move(put.endpoints), link_for(route));
                LOG_TRACE(kTarget, "Accepted message to {}, registered new streams: {}", id, ids);
                co_return util::Status{};
            }
            case PutOutcome::Kind::closed:
                LOG_TRACE(kTarget, "Receiver [{}] is dead, dropping rpc message", id);
                (void)registry->unregister_stream_from_remote(id);
                co_return util::Status{};
            case PutOutcome::Kind::full:
                LOG_WARN(kTarget, "Receiver's buffer is overflown, closing stream {}", id);
                closing = FailureInfo::from_request_error(kStreamOverflowText);
                break;
            case PutOutcome::Kind::unreadable:
                LOG_ERROR(kTarget, "Deserialization error: {}", put.error);
                closing = FailureInfo::from_request_error(put.error);
                break;
        }
        // The entry (and so the stream's buffer) is released only after the
        // failure is queued: the stream's own closing message, which follows
        // the release, can then never overtake it and hide the failure.
        // The consumer must not take the items before the lost one for the
        // whole stream: it sees the same failure as the peer, placed after
        // that message is queued for the same reason as the release.
        auto entry = registry->unregister_stream_from_remote(id);
        FailureInfo local_failure = *closing;
        auto sending = queue(link_for(route), StreamClosed{id, std::move(closing)});
        const bool sent = queued(co_await std::move(sending));
        if (entry) (void)entry->sink->put(IncomingElement(std::move(local_failure)));
        entry.reset();
        if (!sent) co_return util::Error::msg("Transport is dead");
        co_return util::Status{};
    }

    void on_closed(StreamClosed& closed) {
        const util::Uid& id = closed.stream_id;
        if (auto entry = registry->unregister_stream_from_remote(id)) {
            if (closed.error) (void)entry->sink->put(IncomingElement(std::move(*closed.error)));
            entry.reset();
            LOG_TRACE(kTarget, "Stream {} is closed", id);
        } else if (auto out = registry->unregister_stream_to_remote(id)) {
            out.reset();
            LOG_TRACE(kTarget, "Stream {} is closed", id);
        } else {
            LOG_TRACE(kTarget, "No stream registered for id {}", id);
        }
    }

    asio::awaitable<util::Status> on_message(RpcMessage message, const util::Uid& route) {
        auto& v = message.value;
        if (auto* call = std::get_if<CallRequest>(&v)) {
            auto handling = on_call(*call, route);
            co_return co_await std::move(handling);
        }
        if (auto* data = std::get_if<StreamData>(&v)) {
            auto handling = on_data(*data, route);
            co_return co_await std::move(handling);
        }
        if (auto* closed = std::get_if<StreamClosed>(&v)) {
            on_closed(*closed);
        } else if (auto* next = std::get_if<StreamNext>(&v)) {
            LOG_TRACE(kTarget, "Resuming stream {}", next->stream_id);
            (void)registry->resume_stream(next->stream_id, next->count);
        } else if (auto* cancel = std::get_if<Cancel>(&v)) {
            if (auto entry = registry->unregister_request(cancel->request_id)) {
                entry.reset();
                LOG_TRACE(kTarget, "Request {} is cancelled", cancel->request_id);
            }
        } else {
            LOG_ERROR(kTarget, "Unsupported RpcMessage: {}", message.debug_text());
        }
        co_return util::Status{};
    }
};

// Closes the connection's streams however the executor ends (also when it
// is dropped), which releases every task, queue and budget they hold.
struct CloseStreams {
    std::shared_ptr<Registry> registry;
    ~CloseStreams() { registry->close_streams(); }
};

}  // namespace

asio::awaitable<util::Status> run_executor(ExecutorParts parts) {
    std::shared_ptr<Registry> registry = parts.registry ? parts.registry : Registry::create();
    parts.registry.reset();
    CloseStreams guard{registry};
    Executor executor{parts, registry};
    for (;;) {
        std::optional<TransportMessage> message = parts.incoming.try_recv();
        if (!message) message = co_await parts.incoming.recv();
        if (!message) {
            LOG_TRACE(kTarget, "Receiver job shut down");
            co_return util::Status{};
        }
        LOG_TRACE(kTarget, "Received {}", message->debug_text());
        if (auto* closed = std::get_if<RouteClosed>(&message->value)) {
            registry->drop_route(closed->address);
            LOG_TRACE(kTarget, "Route {} is closed", closed->address);
            continue;
        }
        auto* envelope = std::get_if<Envelope>(&message->value);
        if (!envelope) continue;
        const util::Uid route = envelope->origin;
        auto payload = std::move(*envelope).read_payload();
        message.reset();
        if (!payload) {
            LOG_ERROR(kTarget, "Failed to deserialize message: {}", payload.error().message());
            continue;
        }
        auto handling = executor.on_message(std::move(payload).value(), route);
        util::Status status = co_await std::move(handling);
        if (!status) co_return status;
    }
}

}  // namespace wox::rpc

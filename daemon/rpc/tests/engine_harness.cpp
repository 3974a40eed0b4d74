#include "engine_harness.h"

namespace wox::rpc::testing {

EngineHarness::EngineHarness() {
    auto [in_tx, in_rx] = util::bounded_channel<TransportMessage>(kSocketQueueCapacity);
    auto [out_tx, out_rx] = util::bounded_channel<TransportMessage>(kSocketQueueCapacity);
    auto [status_tx, status_rx] = util::oneshot<SocketStatus>();
    in_ = std::move(in_tx);
    out_ = std::move(out_rx);
    status_ = std::move(status_tx);
    auto tasks = rt.context().get_executor();
    ExecutorParts parts{own,   std::move(out_tx), std::move(in_rx), std::move(status_rx), stub_services(state, tasks),
                        tasks, registry};
    done_ = asio::co_spawn(rt.context(), wrapped(run_executor(std::move(parts))), asio::use_future);
}

EngineHarness::~EngineHarness() {
    if (!finished_) (void)finish();
    {
        std::lock_guard lock(state->mutex);
        state->parked.clear();
    }
    // Every task of the connection has let go of the registry and every
    // feeder has ended before the runtime stops.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(state->mutex);
        return registry.use_count() == 1 &&
               state->feeders_stopped->load() == static_cast<int>(state->feeders.size());
    }));
    out_.reset();
}

void EngineHarness::send(RpcMessage message) { send_from(peer, std::move(message)); }

void EngineHarness::send_from(const util::Uid& from, RpcMessage message) {
    send_transport(make_envelope(from, own, std::move(message)));
}

void EngineHarness::send_transport(TransportMessage message) {
    auto sent = run_on(rt, in_.send(std::move(message)));
    ASSERT_EQ(sent, util::SendResult::sent);
}

RpcMessage EngineHarness::next_any(util::Uid* route) {
    std::optional<TransportMessage> message = run_on(rt, out_.recv());
    if (!message) throw std::runtime_error("outgoing queue ended");
    auto& envelope = std::get<Envelope>(message->value);
    EXPECT_EQ(envelope.origin, own);
    if (route) *route = envelope.destination;
    auto rpc = std::move(envelope).read_payload();
    if (!rpc) throw std::runtime_error("unreadable payload: " + rpc.error().message());
    return std::move(rpc).value();
}

bool EngineHarness::outgoing_empty() {
    auto m = out_.try_recv();
    if (m) {
        auto rpc = std::move(std::get<Envelope>(m->value)).read_payload();
        ADD_FAILURE() << "unexpected message: " << rpc->debug_text();
        return false;
    }
    return true;
}

void EngineHarness::drain() {
    while (auto m = out_.try_recv()) {
        auto rpc = std::move(std::get<Envelope>(m->value)).read_payload();
        if (!rpc) throw std::runtime_error("unreadable payload");
        kept.push_back(std::move(rpc).value());
    }
}

void EngineHarness::probe() {
    std::string id = "probe" + std::to_string(++probes_);
    send(call(id, "test.Echo", "echo", Json{{"value", probes_}}));
    auto result = expect<CallResult>(uid(id));
    EXPECT_EQ(result.result, Json(probes_));
}

util::Status EngineHarness::finish() {
    finished_ = true;
    in_.reset();
    return std::move(*wait_for(done_));
}

}  // namespace wox::rpc::testing

// One connection's executor driven in-process: the test plays the peer on
// the two socket queues, without any socket.
#pragma once

#include <deque>

#include <gtest/gtest.h>

#include "engine_support.h"
#include "rpc/executor.h"

namespace wox::rpc::testing {

class EngineHarness {
public:
    EngineHarness();
    ~EngineHarness();

    // Sends as the peer, from route `from` (the peer's default route).
    void send(RpcMessage message);
    void send_from(const util::Uid& from, RpcMessage message);
    void send_transport(TransportMessage message);

    // The next message the daemon sent (skipping none), with its route.
    RpcMessage next_any(util::Uid* route = nullptr);
    // The next message of type T (for stream `id` when given); others met on
    // the way are kept for later calls.
    template <class T>
    T expect(std::optional<util::Uid> id = std::nullopt);
    // Nothing is waiting in the outgoing queue besides the kept messages.
    bool outgoing_empty();
    // Moves whatever waits in the outgoing queue now to the kept messages.
    void drain();
    // A call round trip: afterwards every message the executor itself queued
    // before it has been seen.
    void probe();

    // Ends the peer's side; the executor then ends.
    util::Status finish();

    util::Runtime rt{4};
    std::shared_ptr<StubState> state = std::make_shared<StubState>();
    std::shared_ptr<Registry> registry = Registry::create();
    util::Uid own = uid("daemon");
    util::Uid peer = uid("peer");
    std::deque<RpcMessage> kept;

private:
    util::Sender<TransportMessage> in_;
    util::Receiver<TransportMessage> out_;
    util::OneshotSender<SocketStatus> status_;
    std::future<std::optional<util::Status>> done_;
    bool finished_ = false;
    int probes_ = 0;
};

template <class T>
bool is_for(const T& m, const std::optional<util::Uid>& id) {
    if (!id) return true;
    if constexpr (requires { m.stream_id; })
        return m.stream_id == *id;
    else
        return m.request_id == *id;
}

template <class T>
T EngineHarness::expect(std::optional<util::Uid> id) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (auto* m = std::get_if<T>(&it->value); m && is_for(*m, id)) {
            T out = std::move(*m);
            kept.erase(it);
            return out;
        }
    }
    for (;;) {
        RpcMessage message = next_any();
        if (auto* m = std::get_if<T>(&message.value); m && is_for(*m, id)) return std::move(*m);
        kept.push_back(std::move(message));
    }
}

}  // namespace wox::rpc::testing

// Credit-based flow of a connection's streams. A stream to the peer has a
// producer that sends one message per unit of credit the peer granted (the
// closing "stream_closed" included); a stream from the peer has a pump that
// grants 100 units at the start and 100 more whenever the credit falls below
// 10, moving each item on to the local receiving party.
//
// Streams are registered in two phases: `register_streams` puts them in the
// registry before the message that names them is queued (so the peer's first
// "stream_next" or "stream_data" always finds them); `start_streams` starts
// the pumps after it was queued (so a grant never overtakes that message).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "rpc/context.h"
#include "rpc/message.h"
#include "rpc/registry.h"
#include "util/channel.h"

namespace wox::rpc {

inline constexpr std::uint32_t kCreditGrant = 100;
inline constexpr std::uint32_t kCreditLow = 10;

using Outgoing = util::Sender<TransportMessage>;

// What every stream task of one route needs.
struct StreamLink {
    boost::asio::any_io_executor executor;  // where tasks are spawned
    std::shared_ptr<Registry> registry;
    mutable Outgoing outgoing;  // sending never changes the link
    util::Uid own;
    util::Uid route;
};

// Streams registered, their pumps not yet started.
class PendingStreams {
public:
    PendingStreams() = default;
    PendingStreams(PendingStreams&&) noexcept = default;
    PendingStreams& operator=(PendingStreams&&) noexcept = default;
    ~PendingStreams();

    bool empty() const noexcept { return pumps_.empty() && ids_.empty(); }

private:
    friend PendingStreams register_streams(Endpoints endpoints, const StreamLink& link);
    friend void start_streams(PendingStreams pending, const StreamLink& link);
    friend void discard_streams(PendingStreams pending, const StreamLink& link);

    struct Pump {
        util::Uid id;
        std::unique_ptr<StreamPump> pump;
    };
    std::vector<Pump> pumps_;
    std::vector<util::Uid> ids_;  // every stream registered, both directions
    std::vector<util::Uid> to_remote_;
};

PendingStreams register_streams(Endpoints endpoints, const StreamLink& link);
void start_streams(PendingStreams pending, const StreamLink& link);
// The message naming the streams could not be queued: unregisters them.
void discard_streams(PendingStreams pending, const StreamLink& link);

// Both phases at once, for streams named by a message the peer sent.
void spawn_stream_tasks(Endpoints endpoints, const StreamLink& link);

}  // namespace wox::rpc

// The book of one connection: every running call by request id, every
// stream from the peer by its sink and every stream to the peer by its
// producer and credit, each remembered under the route that started it so a
// whole route can be torn down at once. One mutex guards it all; dropping an
// entry cancels its task or closes its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rpc/context.h"
#include "util/semaphore.h"
#include "util/task.h"
#include "util/uid.h"

namespace wox::rpc {

class BudgetController;

// The credit a peer granted for one stream to it: one permit per message.
// Ends (acquire yields false) once its controller is destroyed.
class Budget {
public:
    static std::pair<Budget, BudgetController> create();

    // One permit, or false once the budget has ended.
    boost::asio::awaitable<bool> acquire();
    std::size_t available() const { return permits_.available(); }

private:
    explicit Budget(util::Semaphore s) : permits_(std::move(s)) {}
    util::Semaphore permits_;
};

// The registry's half of a budget: adds permits; ends the budget when destroyed.
class BudgetController {
public:
    BudgetController(BudgetController&& other) noexcept : permits_(std::move(other.permits_)) {
        other.permits_.reset();
    }
    BudgetController& operator=(BudgetController&&) = delete;
    ~BudgetController();

    void add(std::uint32_t count);

private:
    friend class Budget;
    explicit BudgetController(util::Semaphore s) : permits_(std::move(s)) {}
    std::optional<util::Semaphore> permits_;
};

using TaskHandle = util::TaskHandle<void>;

// A running call; dropping the entry cancels it unless it was released.
struct RequestEntry {
    util::Uid route;
    TaskHandle task;

    RequestEntry(util::Uid r, TaskHandle t) : route(r), task(std::move(t)) {}
    RequestEntry(RequestEntry&&) noexcept = default;
    RequestEntry& operator=(RequestEntry&&) = delete;
    ~RequestEntry() { task.abort(); }
    // Lets the task go on (it is the caller itself).
    void release() { task = TaskHandle(); }
};

// What the local consumer of a stream from the peer sees last when the
// stream is cut off (route dropped, connection ended) instead of its end.
inline constexpr const char* kConnectionClosed = "Connection closed";

// A stream from the peer; dropping it closes the incoming buffer.
struct IncomingEntry {
    util::Uid route;
    std::unique_ptr<IncomingSink> sink;

    // Ends the stream with a failure after what is buffered, so the consumer
    // can tell the interruption from a complete stream.
    void interrupt();
};

// A stream to the peer; dropping it cancels the producer and ends its budget.
struct OutgoingEntry {
    util::Uid route;
    TaskHandle producer;
    BudgetController budget;

    OutgoingEntry(util::Uid r, TaskHandle p, BudgetController b)
        : route(r), producer(std::move(p)), budget(std::move(b)) {}
    OutgoingEntry(OutgoingEntry&&) noexcept = default;
    OutgoingEntry& operator=(OutgoingEntry&&) = delete;
    ~OutgoingEntry() { producer.abort(); }
    void release() { producer = TaskHandle(); }
};

// The outcome of an item delivered to a stream from the peer.
struct DeliverOutcome {
    bool found = false;
    PutOutcome put;
};

class Registry {
public:
    static std::shared_ptr<Registry> create();
    ~Registry();

    void register_request(const util::Uid& request_id, TaskHandle task, const util::Uid& route);
    std::optional<RequestEntry> unregister_request(const util::Uid& request_id);

    void register_stream_from_remote(const util::Uid& stream_id, const util::Uid& route,
                                     std::unique_ptr<IncomingSink> sink);
    void register_stream_to_remote(const util::Uid& stream_id, const util::Uid& route, BudgetController budget,
                                   TaskHandle producer);
    std::optional<IncomingEntry> unregister_stream_from_remote(const util::Uid& stream_id);
    std::optional<OutgoingEntry> unregister_stream_to_remote(const util::Uid& stream_id);

    // Adds `count` permits to the stream's budget; false for an unknown stream.
    bool resume_stream(const util::Uid& stream_id, std::uint32_t count);

    // Hands the element to the stream's sink (under the lock; never waits).
    DeliverOutcome deliver_stream_item(const util::Uid& stream_id, IncomingElement element);

    // Cancels every call and closes every stream of the route; the streams
    // from the peer end with the failure kConnectionClosed.
    void drop_route(const util::Uid& route);

    // The connection ended: drops every stream (producers cancelled, budgets
    // ended, sinks interrupted and destroyed) and refuses later stream
    // registrations, so nothing of the connection waits on for ever. Running
    // calls finish on their own.
    void close_streams();

    std::size_t request_count() const;
    std::size_t stream_count() const;

private:
    Registry() = default;
    void check() const;

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    bool closed_ = false;
    std::unordered_map<util::Uid, RequestEntry> requests_;
    std::unordered_map<util::Uid, IncomingEntry> from_remote_;
    std::unordered_map<util::Uid, OutgoingEntry> to_remote_;
    std::unordered_map<util::Uid, std::unordered_set<util::Uid>> route_requests_;
    std::unordered_map<util::Uid, std::unordered_set<util::Uid>> route_streams_;
};

}  // namespace wox::rpc

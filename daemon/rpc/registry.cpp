#include "rpc/registry.h"

#include <vector>

#include "logging/log.h"

namespace wox::rpc {

namespace {
constexpr const char* kTarget = "rpc::registry";
}

std::pair<Budget, BudgetController> Budget::create() {
    util::Semaphore permits(0);
    return {Budget(permits), BudgetController(permits)};
}

boost::asio::awaitable<bool> Budget::acquire() {
    // A permit at hand is taken without a round through the executor.
    if (permits_.try_acquire(1)) co_return true;
    co_return co_await permits_.acquire(1, boost::asio::use_awaitable);
}

BudgetController::~BudgetController() {
    if (permits_) permits_->close();
}

void BudgetController::add(std::uint32_t count) {
    if (count > 0) permits_->release(count);
}

void IncomingEntry::interrupt() {
    if (sink) (void)sink->put(IncomingElement(FailureInfo::from_request_error(kConnectionClosed)));
}

std::shared_ptr<Registry> Registry::create() { return std::shared_ptr<Registry>(new Registry()); }

Registry::~Registry() {
    for (auto& [id, entry] : from_remote_) entry.interrupt();
}

void Registry::check() const {
    if (poisoned_) throw Fatal("registry is poisoned: PoisonError { .. }");
}

void Registry::register_request(const util::Uid& request_id, TaskHandle task, const util::Uid& route) {
    LOG_TRACE(kTarget, "register_request {}", request_id);
    std::optional<RequestEntry> previous;
    std::lock_guard lock(mutex_);
    check();
    route_requests_[route].insert(request_id);
    auto [it, inserted] = requests_.try_emplace(request_id, route, std::move(task));
    if (!inserted) {
        previous.emplace(std::move(it->second));
        requests_.erase(it);
        requests_.try_emplace(request_id, route, std::move(task));
    }
}

std::optional<RequestEntry> Registry::unregister_request(const util::Uid& request_id) {
    LOG_TRACE(kTarget, "unregister_request {}", request_id);
    std::lock_guard lock(mutex_);
    check();
    auto it = requests_.find(request_id);
    if (it == requests_.end()) return std::nullopt;
    std::optional<RequestEntry> entry(std::move(it->second));
    requests_.erase(it);
    if (auto set = route_requests_.find(entry->route); set != route_requests_.end()) set->second.erase(request_id);
    return entry;
}

void Registry::register_stream_from_remote(const util::Uid& stream_id, const util::Uid& route,
                                           std::unique_ptr<IncomingSink> sink) {
    LOG_TRACE(kTarget, "register_stream_from_remote {}", stream_id);
    std::optional<IncomingEntry> previous;
    std::lock_guard lock(mutex_);
    check();
    if (closed_) {
        previous.emplace(IncomingEntry{route, std::move(sink)});
        return;
    }
    route_streams_[route].insert(stream_id);
    auto it = from_remote_.find(stream_id);
    if (it != from_remote_.end()) {
        previous.emplace(std::move(it->second));
        it->second = IncomingEntry{route, std::move(sink)};
    } else {
        from_remote_.emplace(stream_id, IncomingEntry{route, std::move(sink)});
    }
}

void Registry::register_stream_to_remote(const util::Uid& stream_id, const util::Uid& route, BudgetController budget,
                                         TaskHandle producer) {
    LOG_TRACE(kTarget, "register_stream_to_remote {}", stream_id);
    std::optional<OutgoingEntry> previous;
    std::lock_guard lock(mutex_);
    check();
    if (closed_) {
        previous.emplace(route, std::move(producer), std::move(budget));
        return;
    }
    auto it = to_remote_.find(stream_id);
    if (it != to_remote_.end()) {
        previous.emplace(std::move(it->second));
        to_remote_.erase(it);
    }
    to_remote_.try_emplace(stream_id, route, std::move(producer), std::move(budget));
    route_streams_[route].insert(stream_id);
}

std::optional<IncomingEntry> Registry::unregister_stream_from_remote(const util::Uid& stream_id) {
    LOG_TRACE(kTarget, "unregister_stream_from_remote {}", stream_id);
    std::lock_guard lock(mutex_);
    check();
    auto it = from_remote_.find(stream_id);
    if (it == from_remote_.end()) return std::nullopt;
    std::optional<IncomingEntry> entry(std::move(it->second));
    from_remote_.erase(it);
    if (auto set = route_streams_.find(entry->route); set != route_streams_.end()) set->second.erase(stream_id);
    return entry;
}

std::optional<OutgoingEntry> Registry::unregister_stream_to_remote(const util::Uid& stream_id) {
    LOG_TRACE(kTarget, "unregister_stream_to_remote {}", stream_id);
    std::lock_guard lock(mutex_);
    check();
    auto it = to_remote_.find(stream_id);
    if (it == to_remote_.end()) return std::nullopt;
    std::optional<OutgoingEntry> entry(std::move(it->second));
    to_remote_.erase(it);
    if (auto set = route_streams_.find(entry->route); set != route_streams_.end()) set->second.erase(stream_id);
    return entry;
}

bool Registry::resume_stream(const util::Uid& stream_id, std::uint32_t count) {
    LOG_TRACE(kTarget, "resume_stream {}", stream_id);
    std::lock_guard lock(mutex_);
    check();
    auto it = to_remote_.find(stream_id);
    if (it == to_remote_.end()) return false;
    it->second.budget.add(count);
    return true;
}

DeliverOutcome Registry::deliver_stream_item(const util::Uid& stream_id, IncomingElement element) {
    std::lock_guard lock(mutex_);
    check();
    auto it = from_remote_.find(stream_id);
    if (it == from_remote_.end()) return {};
    try {
        return {true, it->second.sink->put(std::move(element))};
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

void Registry::drop_route(const util::Uid& route) {
    LOG_TRACE(kTarget, "drop_route {}", route);
    std::vector<RequestEntry> calls;
    std::vector<IncomingEntry> incoming;
    std::vector<OutgoingEntry> outgoing;
    {
        std::lock_guard lock(mutex_);
        check();
        if (auto set = route_requests_.find(route); set != route_requests_.end()) {
            for (const auto& id : set->second) {
                if (auto it = requests_.find(id); it != requests_.end()) {
                    calls.push_back(std::move(it->second));
                    requests_.erase(it);
                }
            }
            route_requests_.erase(set);
        }
        if (auto set = route_streams_.find(route); set != route_streams_.end()) {
            for (const auto& id : set->second) {
                if (auto it = from_remote_.find(id); it != from_remote_.end()) {
                    incoming.push_back(std::move(it->second));
                    from_remote_.erase(it);
                }
                if (auto it = to_remote_.find(id); it != to_remote_.end()) {
                    outgoing.push_back(std::move(it->second));
                    to_remote_.erase(it);
                }
            }
            route_streams_.erase(set);
        }
    }
    // The entries go here, outside the lock: calls cancelled, sinks
    // interrupted and destroyed, producers cancelled and their budgets ended.
    for (auto& entry : incoming) entry.interrupt();
}

void Registry::close_streams() {
    std::unordered_map<util::Uid, IncomingEntry> incoming;
    std::unordered_map<util::Uid, OutgoingEntry> outgoing;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        incoming.swap(from_remote_);
        outgoing.swap(to_remote_);
        route_streams_.clear();
    }
    for (auto& [id, entry] : incoming) entry.interrupt();
}

std::size_t Registry::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t Registry::stream_count() const {
    std::lock_guard lock(mutex_);
    return from_remote_.size() + to_remote_.size();
}

}  // namespace wox::rpc

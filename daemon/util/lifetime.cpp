#include "util/lifetime.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/lifetime_wait.h"
#include "util/waiters.h"

namespace wox::util {
namespace detail {

struct LifetimeState {
    std::mutex mutex;
    // Present while the lifetime is alive.
    std::optional<std::list<std::function<void()>>> actions{std::in_place};
};

struct LifetimeTermination {
    std::atomic<bool> terminated{false};
    // The termination signal: the version counts terminations (0 or 1) and
    // every waiter parked before it changed is woken.
    std::mutex mutex;
    std::int64_t version = 0;
    WaitQueue<std::monostate> waiters;
};

}  // namespace detail

struct LifetimeAccess {
    static const std::shared_ptr<detail::LifetimeTermination>& termination(const Lifetime& l) {
        return l.termination_;
    }
};

LifetimeDef::LifetimeDef()
    : state_(std::make_shared<detail::LifetimeState>()),
      termination_(std::make_shared<detail::LifetimeTermination>()) {}

LifetimeDef::~LifetimeDef() {
    if (state_) terminate();
}

LifetimeDef& LifetimeDef::operator=(LifetimeDef&& other) noexcept {
    if (this != &other) {
        if (state_) terminate();
        state_ = std::move(other.state_);
        termination_ = std::move(other.termination_);
    }
    return *this;
}

void LifetimeDef::terminate() {
    std::optional<std::list<std::function<void()>>> pending;
    {
        std::lock_guard lock(state_->mutex);
        pending.swap(state_->actions);
    }
    if (!pending) return;
    termination_->terminated.store(true, std::memory_order_release);
    {
        std::lock_guard lock(termination_->mutex);
        ++termination_->version;
        termination_->waiters.complete_all(std::monostate{});
    }
    while (!pending->empty()) {
        auto action = std::move(pending->front());
        pending->pop_front();
        action();
    }
}

Lifetime LifetimeDef::lifetime() const { return Lifetime(state_, termination_); }

bool LifetimeDef::is_terminated() const noexcept {
    return termination_->terminated.load(std::memory_order_acquire);
}

bool Lifetime::is_terminated() const noexcept { return termination_->terminated.load(std::memory_order_acquire); }

void Lifetime::on_terminate(std::function<void()> action) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->actions) {
            state_->actions->push_back(std::move(action));
            return;
        }
    }
    action();
}

namespace {

boost::asio::awaitable<void> never_ending() {
    namespace asio = boost::asio;
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: the awaitable is the wait operation.
boost::asio::awaitable<void> terminated(std::optional<Lifetime> lifetime) {
    namespace asio = boost::asio;
    if (!lifetime) return never_ending();
    auto record = LifetimeAccess::termination(*lifetime);
    return asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code)>(
        [record](auto handler) {
            std::lock_guard lock(record->mutex);
            if (record->terminated.load(std::memory_order_acquire))
                record->waiters.complete_now(std::move(handler), std::monostate{}, record->mutex, record, nullptr);
            else
                record->waiters.park(std::move(handler), 0, record->mutex, record, nullptr);
        },
        asio::use_awaitable);
}

}  // namespace wox::util

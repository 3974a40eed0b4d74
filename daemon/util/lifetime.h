// Lifetimes: the daemon's cancellation scopes. One owner (LifetimeDef) ends
// the scope, once, by terminate() or by being destroyed; any number of cheap
// handles (Lifetime) ask whether it ended, register actions to run when it
// ends, or wait for its end (util/lifetime_wait.h). Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace wox::util {

namespace detail {
struct LifetimeState;
struct LifetimeTermination;
}  // namespace detail

class Lifetime;

class LifetimeDef {
public:
    LifetimeDef();
    // Ends the lifetime (nothing more if it already ended).
    ~LifetimeDef();
    LifetimeDef(LifetimeDef&&) noexcept = default;
    // Ends the lifetime this owner held before taking the other one.
    LifetimeDef& operator=(LifetimeDef&& other) noexcept;
    LifetimeDef(const LifetimeDef&) = delete;
    LifetimeDef& operator=(const LifetimeDef&) = delete;

    // Sets the terminated flag, wakes every waiter, then runs the pending
    // actions in registration order on this thread. Idempotent.
    void terminate();

    Lifetime lifetime() const;
    bool is_terminated() const noexcept;

private:
    std::shared_ptr<detail::LifetimeState> state_;
    std::shared_ptr<detail::LifetimeTermination> termination_;
};

class Lifetime {
public:
    bool is_terminated() const noexcept;

    // Queues the action for the end of the lifetime, or runs it now (before
    // returning) when the lifetime has already ended.
    void on_terminate(std::function<void()> action) const;

private:
    friend class LifetimeDef;
    friend struct LifetimeAccess;
    Lifetime(std::shared_ptr<detail::LifetimeState> state, std::shared_ptr<detail::LifetimeTermination> termination)
        : state_(std::move(state)), termination_(std::move(termination)) {}

    std::shared_ptr<detail::LifetimeState> state_;
    std::shared_ptr<detail::LifetimeTermination> termination_;
};

// False for an absent lifetime, which never ends.
inline bool is_terminated(const std::optional<Lifetime>& lifetime) noexcept {
    return lifetime && lifetime->is_terminated();
}

}  // namespace wox::util

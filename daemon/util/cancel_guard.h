// Cancellable co_spawn. A coroutine started by co_spawn must not see its
// cancellation state set outside its own body: co_spawn's prologue and
// epilogue await too, outside their try block, and an operation_aborted
// thrown there terminates the process (Boost 1.81). So cancellation goes
// through a gate, used only on the coroutine's strand, that holds it back
// until the body runs, forwards it while the body runs, and drops it after
// the body has ended.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace wox::util::detail {

class CancelGate {
public:
    // On the strand only.
    void cancel(boost::asio::cancellation_type type) {
        if (phase_ == Phase::waiting)
            pending_ = pending_ | type;
        else if (phase_ == Phase::running)
            signal_.emit(type);
    }

    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // Runs on the strand as soon as the body has ended, before its handler.
    std::function<void()> on_end;

    template <class T>
    static boost::asio::awaitable<T> body(std::shared_ptr<CancelGate> gate, boost::asio::awaitable<T> work) {
        gate->phase_ = Phase::running;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
        if (gate->pending_ != boost::asio::cancellation_type::none) {
            error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
        } else {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(work);
                    value.emplace();
                } else {
                    value.emplace(co_await std::move(work));
                }
            } catch (...) {
                error = std::current_exception();
            }
        }
        gate->phase_ = Phase::ended;
        if (gate->on_end) std::exchange(gate->on_end, nullptr)();
        co_await boost::asio::this_coro::reset_cancellation_state();
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*value);
    }

private:
    enum class Phase { waiting, running, ended };
    Phase phase_ = Phase::waiting;
    boost::asio::cancellation_type pending_ = boost::asio::cancellation_type::none;
    boost::asio::cancellation_signal signal_;
};

// co_spawn on `strand` (which must be a strand) through `gate`, whose
// cancel() must from now on be called on the strand.
template <class Strand, class T, class Handler>
void spawn_gated(const Strand& strand, std::shared_ptr<CancelGate> gate, boost::asio::awaitable<T> work,
                 Handler&& handler) {
    auto slot = gate->slot();
    boost::asio::co_spawn(strand, CancelGate::body(std::move(gate), std::move(work)),
                          boost::asio::bind_cancellation_slot(slot, std::forward<Handler>(handler)));
}

}  // namespace wox::util::detail

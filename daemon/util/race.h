// Races two pending operations: the first to finish wins, the other is
// cancelled (terminal cancellation through its slot) and awaited before the
// race returns, so nothing of the loser outlives the race. Which branch is
// started first is chosen at random, so neither side is favoured when both
// are ready at once. Both branches run on one strand of the caller's executor
// (on a lane, on the lane itself).
#pragma once

#include <exception>
#include <memory>
#include <tuple>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/cancel_guard.h"
#include "util/lane.h"

namespace wox::util {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

bool coin_flip() noexcept;  // race.cpp

template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_value(boost::asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(work);
    }
}

// The first branch whose body ends wins, decided on the strand; the other
// is cancelled right then, so that an operation of it that completed but has
// not resumed its coroutine yet can still give its result back.
struct RaceState {
    int winner = -1;
    std::shared_ptr<CancelGate> gates[2] = {std::make_shared<CancelGate>(), std::make_shared<CancelGate>()};

    RaceState() {
        for (int i = 0; i < 2; ++i) {
            gates[i]->on_end = [this, i] {
                if (winner >= 0) return;
                winner = i;
                gates[1 - i]->cancel(boost::asio::cancellation_type::terminal);
            };
        }
    }
    RaceState(const RaceState&) = delete;
    RaceState& operator=(const RaceState&) = delete;
};

// One branch as a deferred operation for a parallel group: the group's
// cancellation (the caller's own) reaches the branch through its gate.
template <class T, class Strand>
auto race_branch(const Strand& strand, std::shared_ptr<CancelGate> gate, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    using V = std::optional<RaceValue<T>>;
    return asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr, V)>(
        [strand, gate](auto handler, asio::awaitable<V> work) {
            // The slot first: once spawned, the branch may complete (and the
            // group release the slot) on another thread.
            auto outer = asio::get_associated_cancellation_slot(handler);
            if (outer.is_connected())
                outer.assign([gate, strand](asio::cancellation_type type) {
                    asio::dispatch(strand, [gate, type] { gate->cancel(type); });
                });
            spawn_gated(strand, gate, std::move(work), std::move(handler));
        },
        asio::deferred, race_value(std::move(work)));
}

}  // namespace detail

// GCC 12 misreads the coroutine frame's own operator new/delete pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The winner's value: index 0 when `a` finished first, 1 when `b` did. The
// winner's exception is rethrown.
template <class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                       boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    using Result = std::variant<RaceValue<A>, RaceValue<B>>;
    auto strand = serial_executor(co_await asio::this_coro::executor);
    auto race = std::make_shared<detail::RaceState>();
    auto first = detail::race_branch(strand, race->gates[0], std::move(a));
    auto second = detail::race_branch(strand, race->gates[1], std::move(b));
    std::exception_ptr ea, eb;
    std::optional<RaceValue<A>> ra;
    std::optional<RaceValue<B>> rb;
    if (detail::coin_flip()) {
        std::tie(std::ignore, ea, ra, eb, rb) =
            co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    } else {
        std::tie(std::ignore, eb, rb, ea, ra) =
            co_await asio::experimental::make_parallel_group(std::move(second), std::move(first))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }
    // Both branches have ended on the strand, so the winner is settled.
    if (race->winner == 0) {
        if (ea) std::rethrow_exception(ea);
        co_return Result(std::in_place_index<0>, std::move(*ra));
    }
    if (eb) std::rethrow_exception(eb);
    co_return Result(std::in_place_index<1>, std::move(*rb));
}

#pragma GCC diagnostic pop

}  // namespace wox::util

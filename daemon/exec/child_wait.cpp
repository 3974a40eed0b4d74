#include "exec/child_wait.h"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/wait_state.h"
#include "logging/log.h"

namespace asio = boost::asio;

namespace wox::exec {
namespace {
constexpr const char* kTarget = "exec::unix";
}

asio::awaitable<Result<ExitStatus>> wait_for_child_process(asio::any_io_executor executor, std::int32_t pid) {
    LOG_TRACE(kTarget, "wait_for_child_process({})", pid);
    // Subscribe first: an exit before the first look is seen by that look, an
    // exit after it is queued for the subscription.
    boost::system::error_code ec;
    asio::signal_set sigchld(executor);
    sigchld.add(SIGCHLD, ec);
    if (ec) co_return Error::sys(ec.value());

    auto state = waitpid_nohang(pid);
    if (!state) co_return std::move(state).error();
    LOG_TRACE(kTarget, "wait_for_child_process({}), initial state is {}", pid, debug_form(*state));
    if (auto status = state->exit_status()) co_return *status;

    for (;;) {
        auto [wait_ec, signo] = co_await sigchld.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)signo;
        // Cancelled or shut down: stop here rather than spin.
        if (wait_ec) co_return Error(wait_ec.message());
        LOG_TRACE(kTarget, "wait_for_child_process({}) received SIGCHLD", pid);
        state = waitpid_nohang(pid);
        if (!state) co_return std::move(state).error();
        LOG_TRACE(kTarget, "wait_for_child_process({}) waitpid returns {}", pid, debug_form(*state));
        // Stopped, continued or traced: not an end, keep waiting.
        if (auto status = state->exit_status()) co_return *status;
    }
}

}  // namespace wox::exec

// Waiting for a forked child without blocking a thread: every SIGCHLD of the
// process wakes each waiter, which then looks at its own pid alone.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exec/error.h"
#include "exec/exit_status.h"

namespace wox::exec {

// Waits until pid has ended and reaps it. Cancelling the wait leaves the child
// unreaped; waiting again later is fine.
boost::asio::awaitable<Result<ExitStatus>> wait_for_child_process(boost::asio::any_io_executor executor,
                                                                  std::int32_t pid);

}  // namespace wox::exec

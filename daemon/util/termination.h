// Termination listeners: the first SIGINT, and the end of standard input,
// each put one request on the returned channel; a second SIGINT ends the
// process at once with status 1. Standard input is read on a thread of its
// own, so its end is seen whatever it is (pipe, terminal, /dev/null, file).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "util/channel.h"

namespace wox::util {

// One request to shut down.
struct TerminationRequest {};

// SIGINT is caught from the moment this returns.
Receiver<TerminationRequest> start_termination_listeners(const boost::asio::any_io_executor& executor,
                                                         bool listen_stdin);

// Ends the process now with `status` from any thread: the logs are flushed,
// nothing else runs (no destructors, no atexit handlers).
[[noreturn]] void exit_immediately(int status) noexcept;

}  // namespace wox::util

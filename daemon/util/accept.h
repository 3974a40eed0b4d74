// What every listener does when accepting fails for want of descriptors or
// memory: the pending connection stays in the backlog and the listener stays
// readable, so retrying at once would only spin; it pauses instead.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace wox::util {

inline constexpr std::chrono::milliseconds kAcceptPause{100};

// EMFILE, ENFILE, ENOBUFS or ENOMEM.
bool out_of_descriptors(const boost::system::error_code& error);

// Waits kAcceptPause on the awaiting coroutine's executor.
boost::asio::awaitable<void> accept_pause();

}  // namespace wox::util

// Waiting for the end of a lifetime, kept apart from util/lifetime.h so that
// code which only registers actions does not pull in Asio.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "util/lifetime.h"

namespace wox::util {

// Completes once the lifetime has ended (at once if it already has); for an
// absent lifetime it never completes. Cancellable.
boost::asio::awaitable<void> terminated(std::optional<Lifetime> lifetime);

}  // namespace wox::util

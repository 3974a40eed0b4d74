// Where a service starts its long-lived tasks: the runtime's own executor
// under the caller's strand, so that each spawned task gets a strand of its
// own instead of one nested in (and serialised with) the calling task's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace wox::apis {

inline boost::asio::any_io_executor task_executor(boost::asio::any_io_executor executor) {
    while (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
        executor = strand->get_inner_executor();
    return executor;
}

}  // namespace wox::apis

// Lanes: io_contexts run by one thread each, which carry whole connections
// (Runtime::lane). A marker service tells a lane from a shared context, so
// work on a lane can skip the strands that a shared pool needs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace wox::util {

class LaneMark : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit LaneMark(boost::asio::execution_context& context) : service(context) {}

private:
    void shutdown() override {}
};

// Whether the executor runs on a lane (one thread, so its handlers never
// run at the same time and need no strand).
inline bool is_lane(const boost::asio::any_io_executor& executor) noexcept {
    if (!executor) return false;
    return boost::asio::has_service<LaneMark>(boost::asio::query(executor, boost::asio::execution::context));
}

// The executor itself on a lane, else a new strand of it.
inline boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor) {
    if (is_lane(executor)) return executor;
    return boost::asio::make_strand(executor);
}

}  // namespace wox::util

// The frame of a file method: its file-system work runs as one job on the
// runtime's blocking pool, and its outcome becomes the method's `RpcResult`.
// A job that dies (an exception) fails the call; cancellation passes through.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "apis/fs_io_result.h"
#include "util/blocking.h"

namespace wox::apis {

// The failure of a job that ended with an exception.
util::Error failed_job(const std::exception& e);

// Runs `work` (returning util::Result<T> or util::Status) on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
    try {
        // Named: GCC 12 may destroy a temporary awaitable twice.
        auto job = util::spawn_blocking(std::move(work));
        co_return co_await std::move(job);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return failed_job(e);
    } catch (const std::exception& e) {
        co_return failed_job(e);
    }
}

// The frame: the job, then into_io_result.
template <class F>
auto run_file_job(F work) -> boost::asio::awaitable<decltype(into_io_result(work()))> {
    auto job = run_blocking(std::move(work));
    auto outcome = co_await std::move(job);
    co_return into_io_result(std::move(outcome));
}

}  // namespace wox::apis

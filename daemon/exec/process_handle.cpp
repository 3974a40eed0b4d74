#include "exec/process_handle.h"

#include <cerrno>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "exec/child_wait.h"

namespace asio = boost::asio;

namespace wox::exec {

ProcessHandle::ProcessHandle(asio::any_io_executor executor, std::int32_t pid)
    : executor_(std::move(executor)), pid_(pid) {}

ProcessHandle::~ProcessHandle() {
    if (!reaped_ && pid_ > 0) reap_in_background(executor_, pid_);
}

Result<void> ProcessHandle::send_signal(int signo) {
    if (reaped_ || pid_ <= 0) return Error::sys(ESRCH);
    if (::kill(pid_, signo) != 0) return Error::sys(errno);
    return {};
}

asio::awaitable<Result<void>> ProcessHandle::interrupt() { co_return send_signal(SIGTERM); }

asio::awaitable<Result<ExitStatus>> ProcessHandle::wait() {
    if (reaped_) co_return *reaped_;
    auto status = co_await wait_for_child_process(executor_, pid_);
    if (status) reaped_ = *status;
    co_return status;
}

asio::awaitable<Result<void>> PipedChildHandle::kill() {
    auto sent = send_signal(SIGKILL);
    if (!sent) co_return sent;
    auto status = co_await wait();
    if (!status) co_return std::move(status).error();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> PtyChildHandle::kill() { co_return send_signal(SIGKILL); }

void reap_in_background(asio::any_io_executor executor, std::int32_t pid) {
    asio::co_spawn(
        executor,
        [executor, pid]() -> asio::awaitable<void> { (void)co_await wait_for_child_process(executor, pid); },
        asio::detached);
}

}  // namespace wox::exec

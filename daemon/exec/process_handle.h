// Control of one started child: kill, interrupt (SIGTERM) and wait. Signals go
// to the child's own pid only. Once the child is reaped its status is kept, so
// a later wait answers at once and a later kill never hits a reused pid. A
// handle dropped before its child was reaped hands the child to a background
// reaper, so no child is ever left a zombie. A handle must not outlive the
// execution context of its executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exec/error.h"
#include "exec/exit_status.h"

namespace wox::exec {

class ProcessHandle {
public:
    ProcessHandle(boost::asio::any_io_executor executor, std::int32_t pid);
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    virtual ~ProcessHandle();

    virtual boost::asio::awaitable<Result<void>> kill() = 0;
    // SIGTERM, not SIGINT.
    boost::asio::awaitable<Result<void>> interrupt();
    // Waits for the end of the child and reaps it. May be cancelled and begun
    // afresh; after the first success it answers the kept status.
    boost::asio::awaitable<Result<ExitStatus>> wait();

    std::int32_t pid() const noexcept { return pid_; }
    // The kept status once the child has been reaped.
    const std::optional<ExitStatus>& reaped() const noexcept { return reaped_; }

protected:
    // kill(pid, signo), or ESRCH without a system call once reaped.
    Result<void> send_signal(int signo);

private:
    boost::asio::any_io_executor executor_;
    std::int32_t pid_;
    std::optional<ExitStatus> reaped_;
};

// A child started with pipes. kill sends SIGKILL and returns once the child
// has been reaped.
class PipedChildHandle final : public ProcessHandle {
public:
    using ProcessHandle::ProcessHandle;
    boost::asio::awaitable<Result<void>> kill() override;
};

// A child on a pseudo-terminal. kill sends SIGKILL and returns at once; the
// end is seen by wait.
class PtyChildHandle final : public ProcessHandle {
public:
    using ProcessHandle::ProcessHandle;
    boost::asio::awaitable<Result<void>> kill() override;
};

// Reaps pid in a detached task on executor, whenever it ends.
void reap_in_background(boost::asio::any_io_executor executor, std::int32_t pid);

}  // namespace wox::exec

// Starts the children that the process service runs for its clients: with
// three pipes (spawn) or on a new pseudo-terminal (spawn_pty). The launcher
// holds no state and may be shared by any number of concurrent launches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exec/child_streams.h"
#include "exec/command.h"
#include "exec/error.h"
#include "exec/process_handle.h"
#include "exec/pty_resizer.h"

namespace wox::exec {

// What a successful launch yields. Each member owns what is behind it and may
// be moved to its own task; dropping a stream end closes its descriptor, and
// dropping the handle before the child was reaped leaves it to a background
// reaper.
struct LaunchedProcess {
    std::int32_t pid = -1;
    ChildInput stdin_writer;
    // Terminal children: everything they write to the terminal.
    ChildOutput stdout_reader;
    // Absent for terminal children.
    std::optional<ChildOutput> stderr_reader;
    std::unique_ptr<ProcessHandle> handle;
    // Present for terminal children only.
    std::optional<PtyResizer> resizer;
};

class ProcessLauncher {
public:
    // Piped child. A program that cannot be run, or a working directory that
    // cannot be entered, fails the launch ("Failed to execute " + command text)
    // with the system error as its cause.
    boost::asio::awaitable<Result<LaunchedProcess>> spawn(boost::asio::any_io_executor executor,
                                                          Command command) const;

    // Terminal-attached child of the given window size. Failures after the
    // fork are the child's: it writes them to the terminal and exits with 127.
    boost::asio::awaitable<Result<LaunchedProcess>> spawn_pty(boost::asio::any_io_executor executor,
                                                              Command command, PtyOptions pty) const;
};

}  // namespace wox::exec

// The execution call of the process service: starts a child with pipes or on
// a pseudo-terminal and joins it to the client's four streams (input, control
// commands, output, error output) through four tasks that live on after the
// call has answered with the pid and the deferred exit status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apis/exec_types.h"
#include "apis/result.h"
#include "exec/process_launcher.h"
#include "rpc/base64.h"
#include "rpc/channel.h"

namespace wox::apis {

// The arguments of exec, in the order they are read.
struct ExecArguments {
    std::string executable_path;
    std::vector<std::string> arguments;
    std::optional<std::string> working_directory;
    EnvironmentOpts environment;
    rpc::Receiver<rpc::Base64> stdin_stream;
    rpc::Receiver<ProcessCommand> control;
    rpc::Sender<rpc::Base64> stdout_stream;
    rpc::Sender<rpc::Base64> stderr_stream;
    std::optional<Pty> pty;
};

// Launches the child and starts its tasks; fails with the launch's error
// (the channel ends are then released unused).
boost::asio::awaitable<Result<SpawnedProcess>> run_exec(std::shared_ptr<const exec::ProcessLauncher> launcher,
                                                        ExecArguments args);

// The launcher's form of the environment options.
exec::EnvironmentOpts launcher_environment(const EnvironmentOpts& env);

// Pty { rows: 30, cols: 100, echo: true }
std::string debug_text(const Pty& pty);

}  // namespace wox::apis

// The process service "orchard.api.ExecApi": runs programs for the client
// (exec), signals processes (kill), describes the process table
// (getProcessList, getProcessInfo) and the daemon's platform and environment.
// Every call reads a fresh snapshot of the table; nothing is cached.
#pragma once

#include <memory>
#include <string_view>

#include "exec/process_launcher.h"
#include "rpc/service.h"

namespace wox::apis {

inline constexpr std::string_view kExecApiName = "orchard.api.ExecApi";

class ExecApi final : public rpc::ServiceProvider {
public:
    explicit ExecApi(std::shared_ptr<const exec::ProcessLauncher> launcher) : launcher_(std::move(launcher)) {}

    util::Result<rpc::MethodFuture> dispatch(rpc::MethodCall& call) override;

private:
    std::shared_ptr<const exec::ProcessLauncher> launcher_;
};

}  // namespace wox::apis

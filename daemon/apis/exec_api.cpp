#include "apis/exec_api.h"

#include "apis/exec_api_processes.h"
#include "apis/exec_call.h"
#include "util/blocking.h"

namespace asio = boost::asio;

namespace wox::apis {
namespace {

using Launcher = std::shared_ptr<const exec::ProcessLauncher>;

// exec's arguments in reading order.
constexpr FieldRule kExecArguments[] = {
    field<&ExecArguments::executable_path>("executablePath"),
    field<&ExecArguments::arguments>("arguments"),
    field<&ExecArguments::working_directory>("workingDirectoryPath"),
    field<&ExecArguments::environment>("environment"),
    field<&ExecArguments::stdin_stream>("stdin"),
    field<&ExecArguments::control>("control"),
    field<&ExecArguments::stdout_stream>("stdout"),
    field<&ExecArguments::stderr_stream>("stderr"),
    field<&ExecArguments::pty>("pty"),
};

// Each method keeps its own reference to the launcher while it runs.
asio::awaitable<Result<SpawnedProcess>> exec_method(Launcher launcher, ExecArguments args) {
    auto running = run_exec(launcher, std::move(args));
    co_return co_await std::move(running);
}

asio::awaitable<Result<bool>> kill_method(Launcher, std::int32_t pid, std::uint32_t signal) {
    auto killing = util::spawn_blocking([pid, signal] { return kill_process(pid, signal); });
    co_return co_await std::move(killing);
}

asio::awaitable<Result<Platform>> platform_method(Launcher) { co_return build_platform(); }

asio::awaitable<Result<std::vector<RemoteProcess>>> process_list_method(Launcher) {
    auto reading = util::spawn_blocking([] { return process_list(); });
    co_return co_await std::move(reading);
}

// The record, or null when there is no such process.
asio::awaitable<Result<Json>> process_info_method(Launcher, std::int32_t pid) {
    auto reading = util::spawn_blocking([pid] { return process_info(pid); });
    auto info = co_await std::move(reading);
    if (!info) co_return Json(nullptr);
    co_return Json(*info);
}

asio::awaitable<Result<OsAwareEnvironment>> environment_method(Launcher) { co_return daemon_environment(); }

}  // namespace

util::Result<rpc::MethodFuture> ExecApi::dispatch(rpc::MethodCall& call) {
    Launcher launcher = launcher_;
    const std::string& method = call.method;
    if (method == "exec") {
        ExecArguments args;
        for (const auto& rule : kExecArguments) {
            Json value = take_argument(call.args, rule.name);
            if (auto read = rule.read(value, &args); !read) return std::move(read).error();
        }
        return rpc::to_method_result(exec_method(std::move(launcher), std::move(args)));
    }
    if (method == "kill") {
        auto pid = rpc::read_argument<std::int32_t>(call, "pid");
        if (!pid) return std::move(pid).error();
        auto signal = rpc::read_argument<std::uint32_t>(call, "signal");
        if (!signal) return std::move(signal).error();
        return rpc::to_method_result(kill_method(std::move(launcher), *pid, *signal));
    }
    if (method == "getPlatform") return rpc::to_method_result(platform_method(std::move(launcher)));
    if (method == "getProcessList") return rpc::to_method_result(process_list_method(std::move(launcher)));
    if (method == "getProcessInfo") {
        auto pid = rpc::read_argument<std::int32_t>(call, "pid");
        if (!pid) return std::move(pid).error();
        return rpc::to_method_result(process_info_method(std::move(launcher), *pid));
    }
    if (method == "getEnvironmentInternal") return rpc::to_method_result(environment_method(std::move(launcher)));
    return rpc::unknown_method(call);
}

}  // namespace wox::apis

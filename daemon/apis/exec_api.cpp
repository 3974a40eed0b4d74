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

// ---------------------------------------------------------------- argument reading

util::Result<rpc::MethodFuture> start_exec(Launcher launcher, rpc::MethodCall& call) {
    ExecArguments args;
    for (const auto& rule : kExecArguments) {
        Json value = take_argument(call.args, rule.name);
        if (auto read = rule.read(value, &args); !read) return std::move(read).error();
    }
    return rpc::to_method_result(exec_method(std::move(launcher), std::move(args)));
}

util::Result<rpc::MethodFuture> start_kill(Launcher launcher, rpc::MethodCall& call) {
    auto pid = rpc::read_argument<std::int32_t>(call, "pid");
    if (!pid) return std::move(pid).error();
    auto signal = rpc::read_argument<std::uint32_t>(call, "signal");
    if (!signal) return std::move(signal).error();
    return rpc::to_method_result(kill_method(std::move(launcher), *pid, *signal));
}

util::Result<rpc::MethodFuture> start_get_process_info(Launcher launcher, rpc::MethodCall& call) {
    auto pid = rpc::read_argument<std::int32_t>(call, "pid");
    if (!pid) return std::move(pid).error();
    return rpc::to_method_result(process_info_method(std::move(launcher), *pid));
}

// Methods without arguments.
template <auto Method>
util::Result<rpc::MethodFuture> start_without_arguments(Launcher launcher, rpc::MethodCall&) {
    return rpc::to_method_result(Method(std::move(launcher)));
}

const rpc::ServiceMethod<Launcher> kMethods[] = {
    {"exec", &start_exec},
    {"kill", &start_kill},
    {"getPlatform", &start_without_arguments<platform_method>},
    {"getProcessList", &start_without_arguments<process_list_method>},
    {"getProcessInfo", &start_get_process_info},
    {"getEnvironmentInternal", &start_without_arguments<environment_method>},
};

}  // namespace

util::Result<rpc::MethodFuture> ExecApi::dispatch(rpc::MethodCall& call) {
    return rpc::dispatch_method(kMethods, call, launcher_);
}

}  // namespace wox::apis

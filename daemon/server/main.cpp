// woxdaemon's entry point: command line, logging, runtime, termination
// listeners, the server, then the clean-up.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "logging/fatal_error.h"
#include "logging/log.h"
#include "logging/log_filter.h"
#include "logging/rolling_file_sink.h"
#include "logging/setup.h"
#include "server/opts.h"
#include "server/server.h"
#include "util/runtime.h"
#include "util/termination.h"

namespace {

constexpr const char* kTarget = "server";
constexpr std::chrono::seconds kRuntimeShutdownGrace{1};

// Until the logger is set up, a fatal error is reported on standard error.
[[noreturn]] void report_fatal_on_stderr() {
    auto info = wox::log::fatal_error_info(std::current_exception(), std::nullopt);
    auto text = fmt::format("thread 'main' panicked at '{}', {}:{}:{}\n", info.message, info.file, info.line,
                            info.column);
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::_Exit(wox::log::kFatalExitStatus);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace wox;
    std::set_terminate(report_fatal_on_stderr);

    auto parsed = server::parse_command_line(argc, argv);
    if (auto* exit = std::get_if<server::CommandLineExit>(&parsed)) return exit->status;
    const auto opts = std::get<server::Opts>(std::move(parsed));

    std::optional<std::filesystem::path> logs_dir;
    if (opts.logs_path) {
        auto created = log::create_logs_directory(*opts.logs_path);
        if (auto* error = std::get_if<std::error_code>(&created))
            log::panic("invalid logs-path: " + log::os_error_text(*error));
        logs_dir = std::get<std::filesystem::path>(std::move(created));
    }

    auto filter = log::parse_log_filter().value_or(log::default_log_filter());
    auto config = log::init_logging(std::move(filter), logs_dir);
    if (auto* error = std::get_if<log::LoggingError>(&config)) log::panic("Failed to configure logger: " + error->debug());
    auto logger = log::install_logging(std::get<log::LoggingConfig>(std::move(config)));
    if (!logger) log::panic("failed to configure logger");
    log::install_fatal_error_hook();

    LOG_INFO(kTarget, "woxdaemon-server started with {}", opts.debug());
    if (opts.exposed)
        LOG_WARN(kTarget,
                 "Listening on all interfaces without authentication: anyone who can reach port {} can run "
                 "programs and read and write files as this user",
                 opts.port);

    std::optional<util::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        log::panic(fmt::format("Failed building the Runtime: {}", e.what()));
    }

    auto termination = util::start_termination_listeners(runtime->context().get_executor(), true);
    auto temp_dirs = std::make_shared<apis::TempDirs>();

    server::run_server(*runtime, {opts.port, opts.exposed, opts.instance_uid}, temp_dirs, std::move(termination));
    // After the server: no client can hand out another directory now.
    temp_dirs->dispose();

    LOG_DEBUG(kTarget, "Terminating the asynchronous runtime");
    runtime->shutdown(kRuntimeShutdownGrace);
    LOG_INFO(kTarget, "woxdaemon-server is shut down");
    return 0;
}

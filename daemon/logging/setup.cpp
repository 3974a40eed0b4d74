#include "logging/setup.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "logging/line_format.h"
#include "logging/rolling_file_sink.h"

namespace wox::log {

std::variant<LoggingConfig, LoggingError> init_logging(LogFilter filter,
                                                       const std::optional<std::filesystem::path>& logs_dir) {
    LoggingConfig config;
    if (logs_dir) {
        auto opened = RollingFileSink::open(*logs_dir);
        if (auto* error = std::get_if<std::error_code>(&opened)) {
            std::string text = fmt::format("Failed to create file appender: {}\n", os_error_text(*error));
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        } else {
            auto file = std::get<std::shared_ptr<RollingFileSink>>(std::move(opened));
            file->set_level(spdlog::level::trace);
            config.sinks.push_back(std::move(file));
            config.has_log_file = true;
        }
    }
    auto console = make_console_sink(stdout, spdlog::color_mode::automatic);
    // With a file the console only shows what needs attention.
    console->set_level(config.has_log_file ? spdlog::level::err : spdlog::level::trace);
    config.sinks.push_back(std::move(console));

    config.filter.root = filter.default_level.value_or(Level::Off);
    std::vector<std::string> errors;
    for (auto& [name, level] : filter.module_levels) {
        // An empty name would govern every target; refuse it rather than guess.
        if (name.empty()) {
            errors.push_back("invalid logger name \"\": a module name must not be empty");
            continue;
        }
        config.filter.modules.insert_or_assign(name, level);
    }
    if (!errors.empty()) return LoggingError::config_error(std::move(errors));
    return config;
}

LoggerHandle::~LoggerHandle() {
    if (active_) flush();
}

std::optional<LoggerHandle> install_logging(LoggingConfig config) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return std::nullopt;
    install(std::move(config.filter), std::move(config.sinks));
    return LoggerHandle(true);
}

std::variant<std::filesystem::path, std::error_code> create_logs_directory(const std::filesystem::path& path) {
    // Like mkdir -p, but every directory made here is private to the user.
    std::filesystem::path prefix;
    for (const auto& part : path) {
        if (part.empty()) continue;  // a trailing separator
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::error_code(error, std::system_category());
    }
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return error;
    return canonical;
}

}  // namespace wox::log

// Builds the daemon's one logging configuration at start-up: the console on
// standard output, and the rolling log file when a logs directory was given.
// Built once, installed once, never changed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/common.h>

#include "logging/log.h"
#include "logging/log_filter.h"

namespace wox::log {

struct LoggingConfig {
    Filter filter;
    // The log file first (when there is one), then the console; each sink
    // carries its own threshold.
    std::vector<spdlog::sink_ptr> sinks;
    bool has_log_file = false;
};

// The configuration for `filter` and the canonical logs directory, not yet
// installed. A log file that cannot be opened is reported on standard output
// and left out; a module entry with an empty name is a ConfigError.
std::variant<LoggingConfig, LoggingError> init_logging(LogFilter filter,
                                                       const std::optional<std::filesystem::path>& logs_dir);

// Keeps the installed logger; flushes it when dropped.
class LoggerHandle {
public:
    LoggerHandle() = default;
    LoggerHandle(LoggerHandle&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    LoggerHandle& operator=(LoggerHandle&&) = delete;
    ~LoggerHandle();

private:
    friend std::optional<LoggerHandle> install_logging(LoggingConfig config);
    explicit LoggerHandle(bool active) : active_(active) {}
    bool active_ = false;
};

// Installs the configuration as the process-wide logger; none when one was
// installed already.
std::optional<LoggerHandle> install_logging(LoggingConfig config);

// Creates the logs directory with its missing parents, each private to the
// user (0700; existing ones are left as they are), and returns its canonical
// absolute path.
std::variant<std::filesystem::path, std::error_code> create_logs_directory(const std::filesystem::path& path);

}  // namespace wox::log

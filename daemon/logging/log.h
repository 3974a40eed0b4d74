// The daemon's logging facade: every module logs through these macros with
// its module path as target ("rpc::executor", "apis::fs_api", ...). The level
// check comes first, so nothing is formatted for a record that is filtered out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

namespace wox::log {

// Increasing verbosity; Off lets nothing pass.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Root level and per-module levels. A module entry governs its target and
// every target below it in whole "::" components.
struct Filter {
    Level root = Level::Off;
    std::map<std::string, Level, std::less<>> modules;
};

// Replaces the filter and the sinks of the process-wide logger. Records are
// handed to every sink with the target as the logger name (spdlog's %n).
void install(Filter filter, std::vector<spdlog::sink_ptr> sinks);

// Removes every sink and filters everything out.
void reset();

// The most verbose level any module may log at (Off when nothing logs).
Level max_level() noexcept;

bool enabled(std::string_view target, Level level) noexcept;

void write(std::string_view target, Level level, std::string_view message);

// Flushes every sink; used before an immediate exit.
void flush() noexcept;

}  // namespace wox::log

#define WOX_LOG(target, level, ...)                                                   \
    do {                                                                              \
        if (::wox::log::enabled((target), (level)))                                   \
            ::wox::log::write((target), (level), ::fmt::format(__VA_ARGS__));         \
    } while (0)

#define LOG_ERROR(target, ...) WOX_LOG(target, ::wox::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(target, ...) WOX_LOG(target, ::wox::log::Level::Warn, __VA_ARGS__)
#define LOG_INFO(target, ...) WOX_LOG(target, ::wox::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(target, ...) WOX_LOG(target, ::wox::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(target, ...) WOX_LOG(target, ::wox::log::Level::Trace, __VA_ARGS__)

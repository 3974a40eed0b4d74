#include "logging/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>

namespace wox::log {
namespace {

struct State {
    Filter filter;
    std::vector<spdlog::sink_ptr> sinks;
};

std::shared_mutex state_mutex;
State state;
// Checked before the lock: most records are filtered out by this alone.
std::atomic<int> max_enabled{0};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// Level of the longest module entry that is a whole-component prefix of target.
Level level_for(const Filter& filter, std::string_view target) {
    std::string_view best;
    Level level = filter.root;
    for (const auto& [name, module_level] : filter.modules) {
        if (!target.starts_with(name)) continue;
        bool whole = target.size() == name.size() || target.substr(name.size()).starts_with("::");
        if (whole && (best.empty() || name.size() > best.size())) {
            best = name;
            level = module_level;
        }
    }
    return level;
}

}  // namespace

void install(Filter filter, std::vector<spdlog::sink_ptr> sinks) {
    std::unique_lock lock(state_mutex);
    int max = static_cast<int>(filter.root);
    for (const auto& [_, level] : filter.modules) max = std::max(max, static_cast<int>(level));
    state.filter = std::move(filter);
    state.sinks = std::move(sinks);
    max_enabled.store(max, std::memory_order_release);
}

void reset() { install(Filter{}, {}); }

Level max_level() noexcept { return static_cast<Level>(max_enabled.load(std::memory_order_acquire)); }

bool enabled(std::string_view target, Level level) noexcept {
    if (static_cast<int>(level) > max_enabled.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(state_mutex);
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_for(state.filter, target));
}

void write(std::string_view target, Level level, std::string_view message) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    std::shared_lock lock(state_mutex);
    for (const auto& sink : state.sinks) {
        if (sink->should_log(msg.level)) sink->log(msg);
    }
}

void flush() noexcept {
    std::shared_lock lock(state_mutex);
    for (const auto& sink : state.sinks) {
        try {
            sink->flush();
        } catch (...) {
        }
    }
}

}  // namespace wox::log

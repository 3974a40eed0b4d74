#include "logging/line_format.h"

#include <chrono>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace wox::log {

std::string_view level_name(spdlog::level::level_enum level) noexcept {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err:
        case spdlog::level::critical: return "ERROR";
        default: return "";
    }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
    if (micros < 0) {  // before 1970: floor, not truncate
        seconds -= std::chrono::seconds(1);
        micros += 1'000'000;
    }
    std::time_t second = static_cast<std::time_t>(seconds.count());
    if (second != cached_second_) {
        std::tm local{};
        localtime_r(&second, &local);
        char date[32];
        std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        cached_date_.assign(date, n);
        long offset = local.tm_gmtoff;
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        cached_offset_ = fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
        cached_second_ = second;
    }

    dest.push_back('[');
    dest.append(cached_date_.data(), cached_date_.data() + cached_date_.size());
    fmt::format_to(std::back_inserter(dest), ".{:06}", micros);
    dest.append(cached_offset_.data(), cached_offset_.data() + cached_offset_.size());
    dest.push_back(' ');
    msg.color_range_start = dest.size();
    std::string_view level = level_name(msg.level);
    dest.append(level.data(), level.data() + level.size());
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(']');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

spdlog::sink_ptr make_console_sink(std::FILE* target, spdlog::color_mode mode) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(target, mode);
    sink->set_formatter(std::make_unique<LineFormatter>());
    return sink;
}

}  // namespace wox::log

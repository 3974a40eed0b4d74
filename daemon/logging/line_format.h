// The one line format of the daemon's log, for the console and the file:
//   [2021-11-17T12:34:56.789012+03:00 INFO server] message
// The level name is the highlighted range; only a console on a terminal
// actually colours it.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace wox::log {

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    // Local date-time up to the seconds and the zone offset, kept per second:
    // most records share their second with the one before.
    std::time_t cached_second_ = -1;
    std::string cached_date_;
    std::string cached_offset_;
};

// ERROR, WARN, INFO, DEBUG or TRACE.
std::string_view level_name(spdlog::level::level_enum level) noexcept;

// A console sink on `target` with the line format; `mode` decides colouring
// (automatic: only on a terminal).
spdlog::sink_ptr make_console_sink(std::FILE* target, spdlog::color_mode mode);

}  // namespace wox::log

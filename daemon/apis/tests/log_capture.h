// Captures the daemon's log lines in a test, every level, as
// "level target: text".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/log.h"

namespace wox::apis::test_server {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { log::install(log::Filter{log::Level::Trace, {}}, {sink_}); }
    ~LogCapture() { log::reset(); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    bool contains(std::string_view line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    std::size_t count_containing(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line = fmt::format("{} {}: {}", spdlog::level::to_string_view(msg.level),
                                           std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                           std::string_view(msg.payload.data(), msg.payload.size()));
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace wox::apis::test_server

// Captures the daemon's log lines in a test as "level target: text", for as
// long as the capture lives: every level of every target, or what the given
// filter lets through. Readable while other threads log.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/log.h"

namespace wox::log::testing {

class LogCapture {
public:
    explicit LogCapture(Filter filter = Filter{Level::Trace, {}}) : sink_(std::make_shared<Sink>()) {
        install(std::move(filter), {sink_});
    }
    ~LogCapture() { reset(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Whole lines.
    bool contains(std::string_view line) const { return count(line) > 0; }
    std::size_t count(std::string_view line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    // Lines that hold `part` anywhere.
    std::size_t count_containing(std::string_view part) const {
        auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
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

}  // namespace wox::log::testing

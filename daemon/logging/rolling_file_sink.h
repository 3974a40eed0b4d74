// The daemon's log file: "woxdaemon.log" in the logs directory, appended to
// and rolled in place after a record takes it past the size limit. Archives
// are "woxdaemon.0.log" (newest) to "woxdaemon.15.log"; the oldest is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include <spdlog/sinks/base_sink.h>

namespace wox::log {

inline constexpr std::uint64_t kLogFileLimit = 10 * 1024 * 1024;
inline constexpr int kLogArchives = 16;

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creating it private to the user) the active file in `dir`.
    static std::variant<std::shared_ptr<RollingFileSink>, std::error_code> open(
        std::filesystem::path dir, std::uint64_t limit = kLogFileLimit, int archives = kLogArchives);

    ~RollingFileSink() override;

    static std::filesystem::path active_path(const std::filesystem::path& dir);
    static std::filesystem::path archive_path(const std::filesystem::path& dir, int index);

    // Use open().
    RollingFileSink(std::filesystem::path dir, std::uint64_t limit, int archives, int fd);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void roll();

    std::filesystem::path dir_;
    std::uint64_t limit_;
    int archives_;
    int fd_;  // -1 after a failed reopen; the next record tries again
};

// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);

}  // namespace wox::log

#include "logging/rolling_file_sink.h"

#include "util/error.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/line_format.h"
#include "util/fd.h"

namespace wox::log {
namespace {

int open_active(const std::filesystem::path& dir) {
    // Private to the user: the log shows paths and commands of the session.
    return ::open(RollingFileSink::active_path(dir).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

std::string os_error_text(const std::error_code& error) { return util::Error::sys(error.value()).message(); }

std::filesystem::path RollingFileSink::active_path(const std::filesystem::path& dir) { return dir / "woxdaemon.log"; }

std::filesystem::path RollingFileSink::archive_path(const std::filesystem::path& dir, int index) {
    return dir / fmt::format("woxdaemon.{}.log", index);
}

std::variant<std::shared_ptr<RollingFileSink>, std::error_code> RollingFileSink::open(std::filesystem::path dir,
                                                                                      std::uint64_t limit,
                                                                                      int archives) {
    int fd = open_active(dir);
    if (fd < 0) return std::error_code(errno, std::system_category());
    return std::make_shared<RollingFileSink>(std::move(dir), limit, archives, fd);
}

RollingFileSink::RollingFileSink(std::filesystem::path dir, std::uint64_t limit, int archives, int fd)
    : dir_(std::move(dir)), limit_(limit), archives_(archives), fd_(fd) {
    set_formatter_(std::make_unique<LineFormatter>());
}

RollingFileSink::~RollingFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (fd_ < 0) {
        fd_ = open_active(dir_);
        if (fd_ < 0) return;
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A full disk loses the record, not the daemon.
    (void)util::write_all(fd_, line.data(), line.size());

    // The file's own length, so a file truncated by someone else is measured right.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit_) roll();
}

void RollingFileSink::roll() {
    // Shift the window from the oldest end; renaming onto the last index drops it.
    for (int i = archives_ - 2; i >= 0; --i) {
        std::error_code ignored;
        std::filesystem::rename(archive_path(dir_, i), archive_path(dir_, i + 1), ignored);
    }
    std::error_code error;
    if (archives_ > 0) {
        std::filesystem::rename(active_path(dir_), archive_path(dir_, 0), error);
    } else {
        std::filesystem::remove(active_path(dir_), error);
    }
    if (error) return;  // keep appending to the current file; the next record tries again
    ::close(fd_);
    fd_ = open_active(dir_);
}

}  // namespace wox::log

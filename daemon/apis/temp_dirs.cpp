#include "apis/temp_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "logging/log.h"
#include "util/uid.h"
#include "util/utf8.h"

namespace wox::apis {

TempDirs::TempDirs() : dirs_(std::in_place) {}

util::Result<std::string> TempDirs::create_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = tmp ? tmp : "/tmp";
    if (!path.empty() && path.back() != '/') path += '/';
    path += "orchard-";
    path += util::Uid::generate().as_str();
    // Private to the daemon's user: the system directory is shared by everyone.
    if (::mkdir(path.c_str(), 0700) != 0) return util::Error::last_os_error();
    std::lock_guard lock(mutex_);
    if (!dirs_) {
        ::rmdir(path.c_str());
        return util::Error::msg("this TempDirs is already disposed");
    }
    dirs_->insert(path);
    return path;
}

void TempDirs::dispose() {
    std::lock_guard lock(mutex_);
    auto dirs = std::move(dirs_);
    dirs_.reset();
    if (!dirs) return;
    for (const auto& path : *dirs) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec)
            LOG_WARN("apis::fs_api", "Failed to delete temp directory {}: {}", util::lossy_utf8(path),
                     util::Error::sys(ec.value()).message());
    }
}

}  // namespace wox::apis

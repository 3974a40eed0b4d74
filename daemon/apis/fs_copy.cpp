#include "apis/fs_copy.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/copy_dir.h"
#include "util/utf8.h"

namespace wox::apis {
namespace {

bool has_metadata(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Device and inode of both once open, the target first.
util::Result<bool> same_file_open(const std::string& source, const std::string& target) {
    struct stat ids[2] {};
    const std::string* paths[2] = {&target, &source};
    for (int i = 0; i < 2; ++i) {
        int fd = ::open(paths[i]->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return util::Error::last_os_error();
        const int rc = ::fstat(fd, &ids[i]);
        const int err = errno;
        ::close(fd);
        if (rc != 0) return util::Error::sys(err);
    }
    return ids[0].st_dev == ids[1].st_dev && ids[0].st_ino == ids[1].st_ino;
}

}  // namespace

util::Status check_open_mode(const std::string& target, OpenMode mode) {
    switch (mode) {
        case OpenMode::Create: return {};
        case OpenMode::Existing:
            if (!has_metadata(target)) return util::Error::kind(util::ErrorKind::NotFound);
            return {};
        case OpenMode::New:
            if (has_metadata(target)) return util::Error::kind(util::ErrorKind::AlreadyExists);
            return {};
    }
    return {};
}

util::Status copy_file_with_mode(const std::string& source, const std::string& target, OpenMode mode) {
    util::Status outcome = check_open_mode(target, mode);
    if (outcome) outcome = util::copy_file(source, target);
    return std::move(outcome).context(fmt::format("copy from {} to {}, open_mode: {}", util::lossy_utf8(source),
                                                  util::lossy_utf8(target), open_mode_name(mode)));
}

util::Status move_file_with_mode(const std::string& source, const std::string& target, OpenMode mode) {
    auto work = [&]() -> util::Status {
        if (mode == OpenMode::New && has_metadata(target)) {
            // Another name of the source itself is no obstacle.
            auto same = same_file_open(source, target);
            if (!same) return std::move(same).error();
            if (!*same) return util::Error::kind(util::ErrorKind::AlreadyExists);
        } else if (auto checked = check_open_mode(target, mode); !checked) {
            return checked;
        }
        if (::rename(source.c_str(), target.c_str()) != 0) return util::Error::last_os_error();
        return {};
    };
    return work().context(fmt::format("source: {}, target: {}, open_mode: {}", util::lossy_utf8(source),
                                      util::lossy_utf8(target), open_mode_name(mode)));
}

}  // namespace wox::apis

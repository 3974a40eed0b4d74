#include "apis/fs_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace wox::apis {

util::Result<FileHandle> FileHandle::open_read(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return util::Error::last_os_error();
    return FileHandle(fd);
}

util::Result<struct stat> FileHandle::metadata() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return util::Error::last_os_error();
    return st;
}

util::Result<std::size_t> FileHandle::read_some(std::span<char> buffer) const {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return util::Error::last_os_error();
    }
}

}  // namespace wox::apis

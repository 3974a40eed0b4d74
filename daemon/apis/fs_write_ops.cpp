#include "apis/fs_write_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "apis/sha1.h"
#include "util/uid.h"
#include "util/utf8.h"

namespace wox::apis {
namespace {

std::string path_context_of(const std::string& path) { return fmt::format("path: {}", util::lossy_utf8(path)); }

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The directory a target is in, where its staged file goes first.
std::string directory_of(const std::string& target) {
    std::string parent = parent_of(target);
    return parent.empty() ? std::string(".") : parent;
}

std::string appended(const std::string& base, const std::string& component) {
    if (!component.empty() && component.front() == '/') return component;
    if (base.empty() || base.back() == '/') return base + component;
    return base + "/" + component;
}

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir ? dir : "/tmp";
}

util::Result<OwnedFd> unnamed_file_in(const std::string& dir, bool linkable = false) {
    int fd = linkable ? ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)
                      : ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return util::Error::last_os_error();
    return OwnedFd(fd);
}

// For file systems without unnamed files: a fresh name, removed at once.
util::Result<OwnedFd> named_then_unlinked_in(const std::string& dir) {
    for (int attempt = 0;; ++attempt) {
        const std::string name = appended(dir, ".orchard-write-" + util::Uid::generate().to_string());
        int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return util::Error::last_os_error();
        }
        ::unlink(name.c_str());
        return OwnedFd(fd);
    }
}

}  // namespace

util::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    if (int e = util::write_all(fd, bytes.data(), bytes.size())) return util::Error::sys(e);
    return {};
}

util::Status write_all(int fd, const ChunkBatch& batch) {
    std::size_t at = 0;
    while (at < batch.bytes) {
        const auto iov = batch.iovecs_from(at);
        const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::Error::last_os_error();
        }
        if (n == 0) return util::Error::sys(EIO);
        at += static_cast<std::size_t>(n);
    }
    return {};
}

util::Result<Digest> sha1_of_descriptor(int fd) {
    Sha1 sha1;
    std::vector<std::uint8_t> buffer(kHashPiece);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::Error::last_os_error();
        }
        if (n == 0) break;
        sha1.update(std::span(buffer).first(static_cast<std::size_t>(n)));
        offset += n;
    }
    return sha1.finish();
}

std::string write_target(const std::string& path) {
    std::vector<char> text(4096);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return path;
        if (static_cast<std::size_t>(n) < text.size())
            return appended(parent_of(path), std::string(text.data(), static_cast<std::size_t>(n)));
        text.resize(text.size() * 2);
    }
}

util::Result<OwnedFd> create_exclusive(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return util::Error::last_os_error();
    return OwnedFd(fd);
}

util::Result<OwnedFd> create_staging_file(const std::string& target) {
    if (auto fd = unnamed_file_in(directory_of(target))) return fd;
    const std::string temp = temp_directory();
    if (auto fd = unnamed_file_in(temp)) return fd;
    return named_then_unlinked_in(temp);
}

util::Result<OwnedFd> create_linkable_staging_file(const std::string& target) {
    return unnamed_file_in(directory_of(target), true);
}

bool link_into_place(int staged_fd, const std::string& target) {
    if (::flock(staged_fd, LOCK_EX | LOCK_NB) != 0) return false;
    const std::string self = fmt::format("/proc/self/fd/{}", staged_fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    ::flock(staged_fd, LOCK_UN);
    return false;
}

util::Result<EarlyCheck> check_before_receiving(const std::string& target, OpenMode mode, bool has_expected_hash) {
    EarlyCheck check;
    struct stat st {};
    if (has_expected_hash && ::stat(target.c_str(), &st) != 0) {
        check.file_not_found = kExpectedFileMissing;
        return check;
    }
    switch (mode) {
        case OpenMode::Existing:
        case OpenMode::Create: {
            int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                check.opened = OwnedFd(fd);
            } else if (mode == OpenMode::Existing || errno != ENOENT) {
                return util::Error::last_os_error();
            }
            break;
        }
        case OpenMode::New:
            // What the exclusive open will say (it refuses any link, too).
            if (::lstat(target.c_str(), &st) == 0) return util::Error::sys(EEXIST);
            break;
    }
    return check;
}

util::Result<OwnedFd> open_target(const std::string& target, OpenMode mode) {
    int fd = ::open(target.c_str(), open_flags_for_write(mode), 0666);
    if (fd < 0) return util::Error::last_os_error();
    return OwnedFd(fd);
}

util::Result<bool> try_lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return util::Error::last_os_error();
    }
}

util::Status unlock(int fd) {
    if (::flock(fd, LOCK_UN) != 0) return util::Error::last_os_error();
    return {};
}

namespace {

// Copies the rest of `from` (from `offset` on) to `to` inside the kernel;
// false, with nothing copied, where the two files do not allow it.
util::Result<bool> copy_in_kernel(int from, int to, off_t offset) {
    bool any = false;
    for (;;) {
        ssize_t n = ::copy_file_range(from, &offset, to, nullptr, std::size_t{1} << 30, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                         errno == EBADF || errno == ETXTBSY))
                return false;
            return util::Error::last_os_error();
        }
        if (n == 0) return true;
        any = true;
    }
}

}  // namespace

util::Result<Replacement> replace_content(int target_fd, int staged_fd, const std::string& target,
                                          const std::optional<std::span<const std::uint8_t>>& expected_hash,
                                          const std::optional<Digest>& staged_digest) {
    if (expected_hash) {
        auto current = sha1_of_descriptor(target_fd);
        if (!current) return std::move(current).error();
        if (!std::equal(current->begin(), current->end(), expected_hash->begin(), expected_hash->end()))
            return Replacement(HashMismatch{*current});
    }
    const std::string context = path_context_of(target);
    if (::ftruncate(target_fd, 0) != 0 || ::lseek(target_fd, 0, SEEK_SET) < 0)
        return util::Error::last_os_error().context(context);
    if (staged_digest) {
        // The bytes were hashed as they were staged: the kernel copies them.
        auto copied = copy_in_kernel(staged_fd, target_fd, 0);
        if (!copied) return std::move(copied).error().context(context);
        if (*copied) return Replacement(*staged_digest);
    }
    // Without a digest of the staged bytes, it is taken of the bytes as they
    // are written.
    std::optional<Sha1> sha1;
    if (!staged_digest) sha1.emplace();
    std::vector<std::uint8_t> buffer(256 * 1024);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(staged_fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::Error::last_os_error().context(context);
        }
        if (n == 0) break;
        offset += n;
        auto piece = std::span(buffer).first(static_cast<std::size_t>(n));
        if (auto written = write_all(target_fd, piece); !written) return std::move(written).error().context(context);
        if (sha1) sha1->update(piece);
    }
    return Replacement(sha1 ? sha1->finish() : *staged_digest);
}

}  // namespace wox::apis

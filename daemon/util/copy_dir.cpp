#include "util/copy_dir.h"

#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/utf8.h"
#include "util/fd.h"

namespace wox::util {
namespace {

using Fd = UniqueFd;

Status copy_by_reading(int from, int to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os_error();
        }
        if (n == 0) return {};
        if (int e = write_all(to, buffer.data(), static_cast<std::size_t>(n))) return Error::sys(e);
    }
}

// In-kernel copy where the file systems allow it, else through a buffer.
Status copy_content(int from, int to) {
    bool copied_any = false;
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (n == 0) return {};
        if (errno == EINTR) continue;
        const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                                 errno == EPERM || errno == EBADF;
        if (!unsupported || copied_any) return Error::last_os_error();
        return copy_by_reading(from, to);
    }
}

std::string shown(const std::string& path) { return lossy_utf8(path); }

std::string joined(const std::string& dir, const char* name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out = resolved;
    ::free(resolved);
    return out;
}

// Where the target directory would sit once its parent's links are resolved.
std::optional<std::string> resolved_target(std::string target) {
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    auto slash = target.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string name = target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto parent = real_path(slash == 0 ? "/" : target.substr(0, slash));
    if (!parent) return std::nullopt;
    return joined(*parent, name.c_str());
}

bool inside(const std::string& path, const std::string& dir) {
    if (path == dir) return true;
    if (dir == "/") return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

using FileId = std::pair<dev_t, ino_t>;

// The directories above an entry in the source walk.
struct Ancestor {
    FileId id;
    std::shared_ptr<const Ancestor> parent;
};

bool among(const std::shared_ptr<const Ancestor>& chain, const FileId& id) {
    for (const Ancestor* a = chain.get(); a; a = a->parent.get())
        if (a->id == id) return true;
    return false;
}

struct Pending {
    std::string path;    // the source entry, or the copied directory when `finish`
    std::string target;  // where it goes
    std::shared_ptr<const Ancestor> ancestors;
    bool finish = false;
    mode_t mode = 0;  // for `finish`: the bits the copied directory gets
};

class TreeCopy {
public:
    explicit TreeCopy(const Lifetime& lifetime) : lifetime_(lifetime) {}

    Status run(const std::string& source, const std::string& target) {
        stack_.push_back({source, target, nullptr});
        while (!stack_.empty()) {
            Pending item = std::move(stack_.back());
            stack_.pop_back();
            if (item.finish) {
                if (::chmod(item.path.c_str(), item.mode) != 0)
                    return fail(Error::last_os_error().context(fmt::format("fs::set_permissions {}", shown(item.path))));
                continue;
            }
            if (lifetime_.is_terminated()) {
                finish_pending();
                return {};
            }
            if (auto copied = copy_entry(item); !copied) return fail(std::move(copied).error());
        }
        return {};
    }

private:
    Status copy_entry(const Pending& item) {
        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0)
            return Error::last_os_error().context(fmt::format("metadata of {}", shown(item.path)));
        if (!S_ISDIR(st.st_mode)) {
            return copy_file(item.path, item.target)
                .context(fmt::format("fs::copy {} to {}", shown(item.path), shown(item.target)));
        }
        const FileId id{st.st_dev, st.st_ino};
        if (among(item.ancestors, id) || created_.count(id))
            return Error::kind(ErrorKind::InvalidInput, kCopyLoop).context(fmt::format("metadata of {}", shown(item.path)));
        const std::string create_context = fmt::format("fs::create_dir {}", shown(item.target));
        if (::mkdir(item.target.c_str(), 0777) != 0) return Error::last_os_error().context(create_context);
        struct stat made {};
        if (::stat(item.target.c_str(), &made) != 0) return Error::last_os_error().context(create_context);
        created_.insert({made.st_dev, made.st_ino});
        // The bits come last: a directory without write permission must
        // still take its entries.
        stack_.push_back({item.target, {}, nullptr, true, static_cast<mode_t>(st.st_mode & 07777)});

        DIR* dir = ::opendir(item.path.c_str());
        if (!dir) return Error::last_os_error().context(fmt::format("read_dir {}", shown(item.path)));
        auto chain = std::make_shared<const Ancestor>(Ancestor{id, item.ancestors});
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                const int err = errno;
                ::closedir(dir);
                if (err != 0) return Error::sys(err);
                return {};
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            stack_.push_back({joined(item.path, entry->d_name), joined(item.target, entry->d_name), chain});
        }
    }

    // Directories already made keep their source's bits, even when the copy
    // stops early; deepest first.
    void finish_pending() {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            if (it->finish) (void)::chmod(it->path.c_str(), it->mode);
        stack_.clear();
    }

    Status fail(Error error) {
        finish_pending();
        return error;
    }

    const Lifetime& lifetime_;
    std::vector<Pending> stack_;
    std::set<FileId> created_;
};

}  // namespace

Status copy_file(const std::string& source, const std::string& target) {
    // Non-blocking: opening a FIFO must not wait for a writer; it is refused below.
    Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (from.get() < 0) return Error::last_os_error();
    struct stat src {};
    if (::fstat(from.get(), &src) != 0) return Error::last_os_error();
    if (!S_ISREG(src.st_mode)) return Error::kind(ErrorKind::InvalidInput, kNotRegularSource);
    const mode_t bits = src.st_mode & 07777;

    // Not truncated by the open: the target may be the source under another name.
    Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, bits));
    if (to.get() < 0) return Error::last_os_error();
    struct stat dst {};
    if (::fstat(to.get(), &dst) != 0) return Error::last_os_error();
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
        return Error::kind(ErrorKind::InvalidInput, kSameFileCopy);
    if (S_ISREG(dst.st_mode) && ::ftruncate(to.get(), 0) != 0) return Error::last_os_error();

    if (auto copied = copy_content(from.get(), to.get()); !copied) return copied;
    if (::fchmod(to.get(), bits) != 0) return Error::last_os_error();
    return {};
}

Status copy_directory(const std::string& source, const std::string& target, const Lifetime& lifetime) {
    for (const std::string* path : {&source, &target})
        if (path->empty() || path->front() != '/')
            return Error::msg(fmt::format("copyDirectory needs absolute paths, got: {}", shown(*path)));
    auto from = real_path(source);
    auto to = resolved_target(target);
    if (from && to && inside(*to, *from))
        return Error::kind(ErrorKind::InvalidInput, kCopyIntoItself)
            .context(fmt::format("fs::create_dir {}", shown(target)));
    TreeCopy copy(lifetime);
    return copy.run(source, target);
}

}  // namespace wox::util

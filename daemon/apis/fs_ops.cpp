#include "apis/fs_ops.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "apis/fs_file.h"
#include "util/utf8.h"

namespace wox::apis {
namespace {

using util::Error;
using util::Result;
using util::Status;

Result<struct stat> metadata(const std::string& path, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return Error::last_os_error();
    return st;
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of a path as the platform's path splitting sees it.
std::string parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return std::string(parent.empty() ? "/" : parent);
}

Status make_dirs(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int first = errno;
    if (first != ENOENT) {
        if (is_directory(path)) return {};
        return Error::sys(first);
    }
    const std::string parent = parent_of(path);
    if (parent.empty() || parent == path) return Error::msg("failed to create whole tree");
    if (auto made = make_dirs(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int second = errno;
    if (is_directory(path)) return {};
    return Error::sys(second);
}

Result<std::vector<FileInfo>> list_entries(const std::string& path, bool with_attrs) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir) return Error::last_os_error();
    std::vector<FileInfo> out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return Error::last_os_error();
            return out;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FileInfo info;
        info.name = std::string(name);
        std::optional<struct stat> own;
        if (entry->d_type == DT_UNKNOWN || with_attrs) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Error::last_os_error();
            own = st;
        }
        info.is_directory = own ? S_ISDIR(own->st_mode) : entry->d_type == DT_DIR;
        if (with_attrs) info.attributes = FileAttributes::from_metadata(*own, join(path, name));
        out.push_back(std::move(info));
    }
}

Result<std::string> link_text(const std::string& path) {
    std::string text(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return Error::last_os_error();
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

Result<bool> same_identity(const std::string& source, const std::string& target) {
    auto t = FileHandle::open_read(target);
    if (!t) return std::move(t).error();
    auto s = FileHandle::open_read(source);
    if (!s) return std::move(s).error();
    auto ts = t->metadata();
    if (!ts) return std::move(ts).error();
    auto ss = s->metadata();
    if (!ss) return std::move(ss).error();
    return ts->st_dev == ss->st_dev && ts->st_ino == ss->st_ino;
}

Status change_executable(const std::string& path, bool executable) {
    auto file = FileHandle::open_read(path);
    if (!file) return std::move(file).error();
    auto st = file->metadata();
    if (!st) return std::move(st).error();
    mode_t mode = st->st_mode & 07777;
    mode = executable ? (mode | 0111) : (mode & 0666);
    if (::chmod(path.c_str(), mode) != 0) return Error::last_os_error();
    return {};
}

Status remove_path(const std::string& path, bool recursive) {
    // A dangling or looping symbolic link cannot be followed, yet its name
    // exists and must go; only a name that is not there at all is done.
    auto followed = metadata(path, true);
    auto own = metadata(path, false);
    if (!followed && !own) return {};
    if (!own) return std::move(own).error();
    if (S_ISDIR(own->st_mode)) {
        if (!recursive) {
            if (::rmdir(path.c_str()) != 0) return Error::last_os_error();
            return {};
        }
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) return Error::sys(ec.value());
        return {};
    }
    if (::unlink(path.c_str()) != 0) return Error::last_os_error();
    return {};
}

}  // namespace

std::string path_context(std::string_view path) { return fmt::format("path: {}", util::lossy_utf8(path)); }

Result<FileAttributes> file_attributes(const std::string& path, bool follow_symlinks) {
    auto st = metadata(path, follow_symlinks);
    if (!st) return std::move(st).error().context(path_context(path));
    return FileAttributes::from_metadata(*st, path);
}

Result<std::vector<FileInfo>> list_directory(const std::string& path, bool with_attrs) {
    return list_entries(path, with_attrs).context(path_context(path));
}

Result<ProtocolPath> canonicalize(const std::string& path) {
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return Error::last_os_error().context(path_context(path));
    return ProtocolPath::from_native(resolved.get());
}

Result<ProtocolPath> read_symlink(const std::string& path) {
    auto text = link_text(path);
    if (!text) return std::move(text).error().context(path_context(path));
    if (text->starts_with('/')) return ProtocolPath::from_native(*text);
    // Nothing is normalised: "." and ".." of the link text stay. A link path
    // that is not absolute gives a relative result, which from_native refuses.
    return ProtocolPath::from_native(join(parent_of(path), *text));
}

Result<bool> same_file(const std::string& source, const std::string& target) {
    return same_identity(source, target)
        .context(fmt::format("source: {}, target: {}", util::lossy_utf8(source), util::lossy_utf8(target)));
}

Status create_directory_all(const std::string& path) { return make_dirs(path).context(path_context(path)); }

Status set_executable(const std::string& path, bool executable) {
    return change_executable(path, executable).context(path_context(path));
}

Status delete_path(const std::string& path, bool recursive) {
    return remove_path(path, recursive).context(path_context(path));
}

}  // namespace wox::apis

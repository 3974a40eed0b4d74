// Attributes of one file from its metadata.
#include <string_view>

#include "apis/fs_types.h"
#include "util/utf8.h"

namespace wox::apis {
namespace {

// The path's last name as the platform's path splitting sees it: trailing
// separators and "." names skipped; none for the root or a trailing "..".
std::optional<std::string_view> last_name(std::string_view path) {
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path.empty()) return std::nullopt;
        const auto slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == ".") {
            // A leading "." of a relative path is the current directory, not a name.
            if (slash == std::string_view::npos) return std::nullopt;
            path = path.substr(0, slash);
            continue;
        }
        if (name == "..") return std::nullopt;
        return name;
    }
    return std::nullopt;
}

}  // namespace

FileAttributes FileAttributes::from_metadata(const struct stat& metadata, std::string_view path) {
    FileAttributes a;
    const mode_t type = metadata.st_mode & S_IFMT;
    a.is_directory = type == S_IFDIR;
    a.is_symlink = type == S_IFLNK;
    a.is_special = type != S_IFREG && type != S_IFDIR && type != S_IFLNK;
    a.is_readonly = (metadata.st_mode & 0222) == 0;
    const auto name = last_name(path);
    a.is_hidden = name && !name->empty() && name->front() == '.' && util::is_valid_utf8(*name);
    a.case_sensitivity = true;
    a.length = static_cast<std::uint64_t>(metadata.st_size);
    const auto& t = metadata.st_mtim;
    a.last_modified = t.tv_sec < 0 ? 0
                                   : static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                         static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
    return a;
}

}  // namespace wox::apis

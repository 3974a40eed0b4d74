#include "apis/fs_host.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "logging/log.h"
#include "util/error.h"
#include "util/utf8.h"

namespace wox::apis {

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        LOG_WARN("apis::fs_api", "error on getting host name {}", util::Error::last_os_error().message());
        return "undefined";
    }
    return util::lossy_utf8(name);
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME")) return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace wox::apis

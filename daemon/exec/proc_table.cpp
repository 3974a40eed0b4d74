#include "exec/proc_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

#include "util/utf8.h"

namespace wox::exec {
namespace {

// The whole content of a /proc file; none when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string read_link(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return util::lossy_utf8(target);
        }
        target.resize(target.size() * 2);
    }
}

// NUL-separated entries, the last one possibly unterminated.
std::vector<std::string> split_nul(std::string_view data) {
    std::vector<std::string> items;
    while (!data.empty()) {
        auto end = data.find('\0');
        items.push_back(util::lossy_utf8(data.substr(0, end)));
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
    }
    return items;
}

std::optional<std::int32_t> parse_int(std::string_view text) {
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads one process; none when it is gone or its stat line is unreadable.
std::optional<ProcessEntry> read_entry(std::int32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_file(dir + "/stat");
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    auto open = stat->find('(');
    auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = util::lossy_utf8(std::string_view(*stat).substr(open + 1, close - open - 1));
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    auto field = [&rest]() {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find(' ');
        std::string_view f = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        return f;
    };
    std::string_view state = field();
    entry.status = state.empty() ? ProcessState::Unknown : state_from_letter(state.front());
    if (auto ppid = parse_int(field()); ppid && *ppid > 0) entry.parent = *ppid;

    if (auto cmdline = read_file(dir + "/cmdline")) entry.cmd = split_nul(*cmdline);
    if (auto environ = read_file(dir + "/environ")) entry.environ = split_nul(*environ);
    entry.exe = read_link(dir + "/exe");
    entry.cwd = read_link(dir + "/cwd");
    return entry;
}

std::vector<std::int32_t> list_pids() {
    std::vector<std::int32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        if (auto pid = parse_int(e->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

ProcessState state_from_letter(char letter) noexcept {
    switch (letter) {
        case 'R': return ProcessState::Run;
        case 'S': return ProcessState::Sleep;
        case 'D': return ProcessState::Idle;
        case 'T': return ProcessState::Stop;
        case 't': return ProcessState::Tracing;
        case 'Z': return ProcessState::Zombie;
        case 'X':
        case 'x': return ProcessState::Dead;
        case 'K': return ProcessState::Wakekill;
        case 'W': return ProcessState::Waking;
        case 'P': return ProcessState::Parked;
        default: return ProcessState::Unknown;
    }
}

std::string_view state_name(ProcessState state) noexcept {
    switch (state) {
        case ProcessState::Idle: return "Idle";
        case ProcessState::Run: return "Run";
        case ProcessState::Sleep: return "Sleep";
        case ProcessState::Stop: return "Stop";
        case ProcessState::Zombie: return "Zombie";
        case ProcessState::Unknown: return "Unknown";
        case ProcessState::Tracing: return "Tracing";
        case ProcessState::Dead: return "Dead";
        case ProcessState::Wakekill: return "Wakekill";
        case ProcessState::Waking: return "Waking";
        case ProcessState::Parked: return "Parked";
    }
    return "Unknown";
}

std::vector<ProcessEntry> read_process_table() {
    std::vector<ProcessEntry> table;
    for (std::int32_t pid : list_pids()) {
        if (auto entry = read_entry(pid)) table.push_back(std::move(*entry));
    }
    return table;
}

std::vector<ProcessEntry> descendants_of(const std::vector<ProcessEntry>& snapshot, std::int32_t pid) {
    std::unordered_set<std::int32_t> known{pid};
    std::vector<ProcessEntry> found;
    for (bool added = true; added;) {
        added = false;
        for (const auto& p : snapshot) {
            if (known.contains(p.pid) || !p.parent || !known.contains(*p.parent)) continue;
            found.push_back(p);
            known.insert(p.pid);
            added = true;
        }
    }
    return found;
}

std::optional<ProcessInfo> read_process_info(std::int32_t pid) {
    auto snapshot = read_process_table();
    auto it = std::find_if(snapshot.begin(), snapshot.end(), [pid](const ProcessEntry& p) { return p.pid == pid; });
    if (it == snapshot.end()) return std::nullopt;
    ProcessInfo info{*it, descendants_of(snapshot, pid)};
    return info;
}

}  // namespace wox::exec

#include "apis/exec_api_processes.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

extern char** environ;

namespace wox::apis {

bool kill_signal_supported(std::uint32_t signal) noexcept { return signal >= 1 && signal <= 31 && signal != 16; }

ProcessStatus process_status(exec::ProcessState state) noexcept {
    using S = exec::ProcessState;
    switch (state) {
        case S::Idle: return ProcessStatus::Idle;
        case S::Run: return ProcessStatus::Run;
        case S::Sleep: return ProcessStatus::Sleep;
        case S::Stop: return ProcessStatus::Stop;
        case S::Zombie: return ProcessStatus::Zombie;
        case S::Unknown: return ProcessStatus::Unknown;
        case S::Tracing: return ProcessStatus::Tracing;
        case S::Dead: return ProcessStatus::Dead;
        case S::Wakekill: return ProcessStatus::Wakekill;
        case S::Waking: return ProcessStatus::Waking;
        case S::Parked: return ProcessStatus::Parked;
    }
    return ProcessStatus::Unknown;
}

RemoteProcess remote_process(const exec::ProcessEntry& entry) {
    RemoteProcess out;
    out.name = entry.name;
    out.cmd = entry.cmd;
    out.exe = entry.exe;
    out.pid = entry.pid;
    out.parent = entry.parent;
    out.status = process_status(entry.status);
    out.environ = entry.environ;
    out.cwd = entry.cwd;
    return out;
}

Platform build_platform() noexcept { return Platform{Os::Linux, Arch::X86_64}; }

OsAwareEnvironment daemon_environment() {
    OsAwareEnvironment out;
    out.os = Os::Linux;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        // An entry without '=' names no variable.
        if (eq == std::string_view::npos) continue;
        out.environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
}

Result<bool> kill_process(std::int32_t pid, std::uint32_t signal) {
    const auto table = exec::read_process_table();
    const bool known = std::any_of(table.begin(), table.end(), [&](const auto& p) { return p.pid == pid; });
    if (!known) return Error::msg(fmt::format("No process with pid {} found", pid));
    if (!kill_signal_supported(signal)) return Error::msg(fmt::format("unsupported signal {}", signal));
    return ::kill(pid, static_cast<int>(signal)) == 0;
}

std::vector<RemoteProcess> process_list() {
    std::vector<RemoteProcess> out;
    for (const auto& entry : exec::read_process_table()) out.push_back(remote_process(entry));
    return out;
}

std::optional<RemoteProcess> process_info(std::int32_t pid) {
    auto info = exec::read_process_info(pid);
    if (!info) return std::nullopt;
    RemoteProcess out = remote_process(info->process);
    out.children.emplace();
    out.children->reserve(info->descendants.size());
    for (const auto& d : info->descendants) out.children->push_back(remote_process(d));
    return out;
}

}  // namespace wox::apis

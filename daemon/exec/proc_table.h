// A fresh snapshot of the machine's process table, read from /proc. Every text
// is decoded lossily, and a process that ends or cannot be read while the
// snapshot is taken is skipped or shows empty fields, so one odd process
// never fails the whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wox::exec {

// The process service's state names, in its own order (values 0 to 10).
enum class ProcessState { Idle, Run, Sleep, Stop, Zombie, Unknown, Tracing, Dead, Wakekill, Waking, Parked };

// The kernel's one-letter state classified: R Run, S Sleep, D Idle, T Stop,
// t Tracing, Z Zombie, X/x Dead, K Wakekill, W Waking, P Parked, else Unknown.
ProcessState state_from_letter(char letter) noexcept;

std::string_view state_name(ProcessState state) noexcept;

struct ProcessEntry {
    std::string name;              // the kernel's command name
    std::vector<std::string> cmd;  // command line, one entry per argument
    std::string exe;               // executable path; empty when unreadable
    std::int32_t pid = 0;
    std::optional<std::int32_t> parent;  // none for the roots (parent 0)
    ProcessState status = ProcessState::Unknown;
    std::vector<std::string> environ;  // "NAME=value" entries; empty when unreadable
    std::string cwd;                   // empty when unreadable
};

// Every process, in ascending pid order.
std::vector<ProcessEntry> read_process_table();

struct ProcessInfo {
    ProcessEntry process;
    // Every descendant, children first, then their children and so on.
    std::vector<ProcessEntry> descendants;
};

// The process and its descendants from one fresh snapshot; none when there is
// no such process.
std::optional<ProcessInfo> read_process_info(std::int32_t pid);

// The descendants of pid within a snapshot: a pass over the snapshot adds each
// process whose parent is already known, until a pass adds nothing.
std::vector<ProcessEntry> descendants_of(const std::vector<ProcessEntry>& snapshot, std::int32_t pid);

}  // namespace wox::exec

// What the process service tells about the machine: the platform it was built
// for, its own environment, and the process table (list, one process with its
// descendants, signalling one process). Table readers block on /proc and are
// meant for the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "apis/exec_types.h"
#include "apis/result.h"
#include "exec/proc_table.h"

namespace wox::apis {

// Signals kill accepts: SIGHUP..SIGTERM and SIGCHLD..SIGSYS, so 1 to 31
// without 16.
bool kill_signal_supported(std::uint32_t signal) noexcept;

ProcessStatus process_status(exec::ProcessState state) noexcept;

// One table entry; children empty (null).
RemoteProcess remote_process(const exec::ProcessEntry& entry);

// The platform of this build.
Platform build_platform() noexcept;

// The daemon's own environment, every entry as the system holds it.
OsAwareEnvironment daemon_environment();

// Looks pid up in a fresh snapshot ("No process with pid {} found"), checks
// the signal ("unsupported signal {}") and sends it to pid alone; false when
// the system refuses.
Result<bool> kill_process(std::int32_t pid, std::uint32_t signal);

// Every process of a fresh snapshot, in table order, children null.
std::vector<RemoteProcess> process_list();

// The process with every descendant in one flat list; none when pid is not
// in the table.
std::optional<RemoteProcess> process_info(std::int32_t pid);

}  // namespace wox::apis

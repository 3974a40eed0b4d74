// One non-blocking look at one child: waitpid(pid, WNOHANG) and what it says.
// Only our own pid is ever named, so other children stay untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exec/error.h"
#include "exec/exit_status.h"

namespace wox::exec {

struct WaitState {
    enum class Kind { StillAlive, Exited, Signaled, Stopped, Continued, PtraceEvent, PtraceSyscall };

    Kind kind = Kind::StillAlive;
    std::int32_t pid = 0;
    int value = 0;      // exit code for Exited, signal number for Signaled, Stopped, PtraceEvent
    int event = 0;      // ptrace event number for PtraceEvent
    bool core_dumped = false;

    // The exit status once the child has ended (exited or signalled).
    std::optional<ExitStatus> exit_status() const;
};

// StillAlive, Exited(Pid(42), 0), Signaled(Pid(42), SIGKILL, false), ...
std::string debug_form(const WaitState& state);

// One waitpid with WNOHANG on pid; a return of 0 is StillAlive.
Result<WaitState> waitpid_nohang(std::int32_t pid);

}  // namespace wox::exec

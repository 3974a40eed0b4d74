#include "exec/wait_state.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>

#include <fmt/format.h>

namespace wox::exec {
namespace {

std::string signal_name(int signo) {
    const char* abbrev = sigabbrev_np(signo);
    if (abbrev && signo < SIGRTMIN) return fmt::format("SIG{}", abbrev);
    return fmt::format("{}", signo);
}

}  // namespace

std::optional<ExitStatus> WaitState::exit_status() const {
    if (kind == Kind::Exited) return ExitStatus{value};
    if (kind == Kind::Signaled) return ExitStatus{std::nullopt};
    return std::nullopt;
}

std::string debug_form(const WaitState& s) {
    using Kind = WaitState::Kind;
    switch (s.kind) {
        case Kind::StillAlive: return "StillAlive";
        case Kind::Exited: return fmt::format("Exited(Pid({}), {})", s.pid, s.value);
        case Kind::Signaled: return fmt::format("Signaled(Pid({}), {}, {})", s.pid, signal_name(s.value), s.core_dumped);
        case Kind::Stopped: return fmt::format("Stopped(Pid({}), {})", s.pid, signal_name(s.value));
        case Kind::Continued: return fmt::format("Continued(Pid({}))", s.pid);
        case Kind::PtraceEvent: return fmt::format("PtraceEvent(Pid({}), {}, {})", s.pid, signal_name(s.value), s.event);
        case Kind::PtraceSyscall: return fmt::format("PtraceSyscall(Pid({}))", s.pid);
    }
    return "StillAlive";
}

Result<WaitState> waitpid_nohang(std::int32_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Error::sys(errno);
    WaitState state;
    if (r == 0) return state;
    state.pid = r;
    if (WIFEXITED(status)) {
        state.kind = WaitState::Kind::Exited;
        state.value = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        state.kind = WaitState::Kind::Signaled;
        state.value = WTERMSIG(status);
        state.core_dumped = WCOREDUMP(status);
    } else if (WIFSTOPPED(status)) {
        int event = status >> 16;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            state.kind = WaitState::Kind::PtraceSyscall;
        } else if (event != 0) {
            state.kind = WaitState::Kind::PtraceEvent;
            state.value = WSTOPSIG(status);
            state.event = event;
        } else {
            state.kind = WaitState::Kind::Stopped;
            state.value = WSTOPSIG(status);
        }
    } else if (WIFCONTINUED(status)) {
        state.kind = WaitState::Kind::Continued;
    }
    return state;
}

}  // namespace wox::exec

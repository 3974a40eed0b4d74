// A real woxdaemon started for the load client: its own port and instance
// identifier, standard input held open (its end stops the daemon), output
// kept in a file that is shown when something goes wrong.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace woxbench {

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
std::uint64_t resident_kib(pid_t pid);

// The most resident memory a process has had so far in KiB (VmHWM), 0 when
// it cannot be read.
std::uint64_t peak_resident_kib(pid_t pid);

// CPU time (user and system) a process has used so far, in seconds.
double cpu_seconds(pid_t pid);

// Context switches (voluntary and not) of every thread a process has now,
// keyed by thread id; threads that ended are no longer counted.
std::map<pid_t, std::uint64_t> context_switches(pid_t pid);
// The switches between two such readings (threads new since `before` count
// from zero).
std::uint64_t switches_between(const std::map<pid_t, std::uint64_t>& before,
                               const std::map<pid_t, std::uint64_t>& after);

// A loopback port that was free a moment ago.
std::uint16_t free_port();

class DaemonProcess {
public:
    // Starts `program` and waits (with a deadline) until it accepts
    // connections; throws when it does not.
    DaemonProcess(const std::string& program, const std::string& log_path);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& instance() const { return instance_; }
    pid_t pid() const { return pid_; }
    // Whether the process still runs.
    bool running();
    // The last lines of its output, for an error report.
    std::string output_tail() const;

private:
    std::uint16_t port_ = 0;
    std::string instance_;
    std::string log_path_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
};

}  // namespace woxbench

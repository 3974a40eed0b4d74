// Runs the woxdaemon binary as a child for end-to-end tests: its standard
// input is a pipe the test holds open (closing it asks the daemon to stop),
// its standard output and error go to files the test reads back. Every wait
// has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wox::server::testing {

using namespace std::chrono_literals;

class DaemonProcess {
public:
    // Standard output to a file, or to a pipe the test reads (and may keep full).
    enum class Output { File, Pipe };

    // `log_filter` is WOXDAEMON_LOG for the child (none: unset); an empty
    // `cwd` keeps the test's own.
    explicit DaemonProcess(std::vector<std::string> args, std::optional<std::string> log_filter = std::nullopt,
                           std::filesystem::path cwd = {}, Output output = Output::File);
    ~DaemonProcess();  // kills a child still running
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // The exit status, or none when the deadline passed first; a child ended
    // by a signal reports 128 + the signal number.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline = 20s);

    void signal(int sig);
    pid_t pid() const noexcept { return pid_; }
    void close_stdin();

    std::string out() const;

    // Output::Pipe: reads standard output until it holds `text`.
    bool read_out_until(const std::string& text, std::chrono::milliseconds deadline = 20s);
    // Output::Pipe: fills the pipe, so the daemon's next write blocks.
    void fill_out_pipe();
    // Output::Pipe: from now on standard output is read to its end in the background.
    void drain_out();
    std::string err() const;
    // Waits until standard output holds `text`.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds deadline = 20s) const;

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    int out_read_ = -1;
    int out_filler_ = -1;
    mutable std::mutex out_mutex_;
    std::string out_text_;
    std::thread drainer_;
    std::filesystem::path dir_;
};

// The daemon binary under test.
std::filesystem::path daemon_binary();

// A TCP port free on 127.0.0.1 right now.
std::uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_listening(std::uint16_t port, std::chrono::milliseconds deadline = 20s);

// A fresh private directory, removed by the caller.
std::filesystem::path make_temp_dir();

std::string read_file(const std::filesystem::path& path);

// Sends an HTTP/1.1 WebSocket upgrade request with the given Host and
// Origin (none: header left out) and returns the response head (status line
// and headers), or an empty text when the connection ended without one.
std::string upgrade_request(const std::string& address, std::uint16_t port, const std::optional<std::string>& host,
                            const std::optional<std::string>& origin);

// The three-digit status of a response head, or 0.
int response_status(const std::string& head);

}  // namespace wox::server::testing

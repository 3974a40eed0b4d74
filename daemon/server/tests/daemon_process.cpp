#include "daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wox::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return sa;
}

}  // namespace

DaemonProcess::DaemonProcess(std::vector<std::string> args, std::optional<std::string> log_filter,
                             std::filesystem::path cwd, Output output)
    : dir_(make_temp_dir()) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    int out_pipe[2] = {-1, -1};
    if (output == Output::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
    std::string out_path = (dir_ / "stdout").string();
    std::string err_path = (dir_ / "stderr").string();
    std::vector<std::string> argv_text{daemon_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        int out = out_pipe[1] >= 0 ? out_pipe[1] : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(200);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(201);
        if (log_filter)
            ::setenv("WOXDAEMON_LOG", log_filter->c_str(), 1);
        else
            ::unsetenv("WOXDAEMON_LOG");
        // The test runner may ignore SIGINT; the daemon must see it.
        ::signal(SIGINT, SIG_DFL);
        ::execv(argv[0], argv.data());
        ::_exit(202);
    }
    ::close(in[0]);
    stdin_fd_ = in[1];
    if (out_pipe[0] >= 0) {
        ::close(out_pipe[1]);
        out_read_ = out_pipe[0];
        // A file description of its own: non-blocking here, blocking for the daemon.
        out_filler_ = ::open(("/proc/self/fd/" + std::to_string(out_read_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (out_filler_ < 0) fail("open pipe for writing");
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) fail("pidfd_open");
}

DaemonProcess::~DaemonProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_filler_ >= 0) ::close(out_filler_);
    if (drainer_.joinable()) drainer_.join();
    if (out_read_ >= 0) ::close(out_read_);
    if (pidfd_ >= 0) ::close(pidfd_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds deadline) {
    if (status_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(deadline.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) fail("waitpid");
    status_ = decode_status(status);
    return status_;
}

void DaemonProcess::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

void DaemonProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

std::string DaemonProcess::out() const {
    if (out_read_ < 0) return read_file(dir_ / "stdout");
    std::lock_guard lock(out_mutex_);
    return out_text_;
}

bool DaemonProcess::read_out_until(const std::string& text, std::chrono::milliseconds deadline) {
    auto end = Clock::now() + deadline;
    char buffer[4096];
    while (out().find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{out_read_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t n = ::read(out_read_, buffer, sizeof buffer);
        if (n <= 0) return false;
        std::lock_guard lock(out_mutex_);
        out_text_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void DaemonProcess::fill_out_pipe() {
    const std::string filler(4096, '.');
    while (::write(out_filler_, filler.data(), filler.size()) > 0) {
    }
    // The rest, in the smallest pieces the pipe takes.
    while (::write(out_filler_, filler.data(), 1) > 0) {
    }
}

void DaemonProcess::drain_out() {
    ::close(out_filler_);
    out_filler_ = -1;
    drainer_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(out_read_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::string piece(buffer, static_cast<std::size_t>(n));
            // The filler is not the daemon's.
            std::erase(piece, '.');
            std::lock_guard lock(out_mutex_);
            out_text_ += piece;
        }
    });
}
std::string DaemonProcess::err() const { return read_file(dir_ / "stderr"); }

bool DaemonProcess::wait_for_out(const std::string& text, std::chrono::milliseconds deadline) const {
    auto end = Clock::now() + deadline;
    for (;;) {
        if (out().find(text) != std::string::npos) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::filesystem::path daemon_binary() { return WOXDAEMON_BINARY; }

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    auto sa = ipv4("127.0.0.1", 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool wait_listening(std::uint16_t port, std::chrono::milliseconds deadline) {
    auto end = Clock::now() + deadline;
    auto sa = ipv4("127.0.0.1", port);
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "woxd-server-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp");
    return pattern;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string upgrade_request(const std::string& address, std::uint16_t port, const std::optional<std::string>& host,
                            const std::optional<std::string>& origin) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto sa = ipv4(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return {};
    }
    std::string request = "GET / HTTP/1.1\r\n";
    if (host) request += "Host: " + *host + "\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    request +=
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto end = head.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : head.substr(0, end + 2);
}

int response_status(const std::string& head) {
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(head.c_str() + 9);
}

}  // namespace wox::server::testing

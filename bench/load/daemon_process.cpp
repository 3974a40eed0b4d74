#include "daemon_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace woxbench {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 10s;

bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string fresh_instance() {
    // The identifier alphabet's lower-case letters and digits 2..7.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out = "bench";
    auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<unsigned>(::getpid());
    for (int i = 0; i < 15; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += kAlphabet[(seed >> 16) % 32];
    }
    return out;
}

}  // namespace

namespace {

std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
    }
    return 0;
}

}  // namespace

std::uint64_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

std::uint64_t peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

double cpu_seconds(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks, in parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::map<pid_t, std::uint64_t> context_switches(pid_t pid) {
    std::map<pid_t, std::uint64_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::uint64_t total = 0;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
        }
        out[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = total;
    }
    return out;
}

std::uint64_t switches_between(const std::map<pid_t, std::uint64_t>& before,
                               const std::map<pid_t, std::uint64_t>& after) {
    std::uint64_t total = 0;
    for (const auto& [tid, count] : after) {
        auto was = before.find(tid);
        const std::uint64_t start = was == before.end() ? 0 : was->second;
        if (count > start) total += count - start;
    }
    return total;
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(fmt::format("no free port: {}", std::strerror(errno)));
    ::close(fd);
    return ntohs(addr.sin_port);
}

DaemonProcess::DaemonProcess(const std::string& program, const std::string& log_path)
    : port_(free_port()), instance_(fresh_instance()), log_path_(log_path) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error(fmt::format("cannot create {}: {}", log_path, std::strerror(errno)));
    const std::string port = std::to_string(port_);
    std::vector<const char*> argv{program.c_str(), "--port", port.c_str(), "--instance", instance_.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // Warnings and errors only: logging must not weigh on the figures.
        ::setenv("WOXDAEMON_LOG", "warn", 1);
        ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(log);
    stdin_fd_ = in[1];
    if (pid_ < 0) throw std::runtime_error("fork failed");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!accepts(port_)) {
        if (!running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("woxdaemon did not start listening:\n" + output_tail());
        std::this_thread::sleep_for(10ms);
    }
}

DaemonProcess::~DaemonProcess() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool DaemonProcess::running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string DaemonProcess::output_tail() const {
    std::ifstream in(log_path_);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
    return text;
}

}  // namespace woxbench

#include "baselines.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon_process.h"
#include "daemon_runs.h"
#include "loopback.h"

namespace woxbench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSftp = "/usr/bin/sftp";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program with its output thrown away; its exit code.
int run_quietly(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// sftp in batch mode with one command, its server started directly (-D).
double sftp_batch(const std::string& command, const std::string& dir) {
    const std::string batch = dir + "/sftp-batch";
    std::ofstream(batch) << command << '\n';
    const auto start = Clock::now();
    int code = run_quietly({kSftp, "-q", "-D", kSftpServer, "-b", batch});
    const double seconds = since(start);
    if (code != 0) throw std::runtime_error(fmt::format("sftp '{}' exited with {}", command, code));
    return seconds;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

double raw_read_file(const std::string& path, const Content& content) {
    LoopbackServer server(LoopbackServer::Role::Send, {}, path);
    const auto start = Clock::now();
    Received r = receive_all(server.port());
    const double seconds = since(start);
    server.finish();
    if (r.count != content.bytes.size() || r.crc != content.crc)
        throw std::runtime_error("loopback read: the bytes that arrived differ");
    return seconds;
}

double raw_write_file(const std::string& target, const Content& content) {
    LoopbackServer server(LoopbackServer::Role::Receive, {}, target);
    const auto start = Clock::now();
    send_all(server.port(), content.bytes);
    Received r = server.finish();
    const double seconds = since(start);
    if (r.count != content.bytes.size() || r.crc != content.crc)
        throw std::runtime_error("loopback write: the bytes that arrived differ");
    return seconds;
}

double raw_download(const Content& content) {
    LoopbackServer server(LoopbackServer::Role::Send, content.bytes);
    const auto start = Clock::now();
    Received r = receive_all(server.port());
    const double seconds = since(start);
    server.finish();
    if (r.count != content.bytes.size() || r.crc != content.crc)
        throw std::runtime_error("loopback download: the bytes that arrived differ");
    return seconds;
}

double raw_upload(const Content& content) {
    LoopbackServer server(LoopbackServer::Role::Receive, {});
    const auto start = Clock::now();
    send_all(server.port(), content.bytes);
    Received r = server.finish();
    const double seconds = since(start);
    if (r.count != content.bytes.size() || r.crc != content.crc)
        throw std::runtime_error("loopback upload: the bytes that arrived differ");
    return seconds;
}

double pipe_output(std::uint64_t bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string count = std::to_string(bytes);
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execl("/usr/bin/head", "head", "-c", count.c_str(), "/dev/zero", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = since(start);
    if (total != bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(fmt::format("head into a pipe gave {} of {} bytes", total, bytes));
    return seconds;
}

std::optional<std::string> sftp_missing() {
    if (::access(kSftp, X_OK) != 0) return std::string("no sftp (openssh-client)");
    if (::access(kSftpServer, X_OK) != 0) return std::string("no sftp-server (openssh-sftp-server)");
    return std::nullopt;
}

double sftp_get(const std::string& path, std::uint64_t size) {
    if (file_size(path) != size) throw std::runtime_error("sftp get: the source changed");
    return sftp_batch(fmt::format("get {} /dev/null", path), parent_of(path));
}

double sftp_put(const std::string& source, const std::string& target, std::uint64_t size) {
    ::unlink(target.c_str());
    double seconds = sftp_batch(fmt::format("put {} {}", source, target), parent_of(target));
    if (file_size(target) != size) throw std::runtime_error("sftp put: the target has another size");
    return seconds;
}

std::uint64_t sftp_server_idle_kib() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(kSftpServer, "sftp-server", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The session's greeting (SSH_FXP_INIT, version 3) and its answer: the
    // server has then set itself up and waits for requests.
    const std::uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    std::uint64_t kib = 0;
    if (::write(in[1], init, sizeof init) == static_cast<ssize_t>(sizeof init)) {
        std::uint8_t answer[4];
        if (::read(out[0], answer, sizeof answer) > 0) kib = resident_kib(pid);
    }
    ::close(in[1]);
    ::close(out[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return kib;
}

}  // namespace woxbench

// The daemon binary end to end: start-up failures, the log file, the
// listener, the handshake policy and the ways it is stopped.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_process.h"

namespace wox::server::testing {
namespace {

std::vector<std::string> daemon_args(std::uint16_t port, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--port", std::to_string(port), "--instance", "servertestinstance"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The positions of `lines` in `text`, which must appear in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        auto at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing (in order): " << line << "\n" << text;
        from = at + line.size();
    }
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A non-loopback IPv4 address of this machine, if it has one.
std::optional<std::string> outside_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// What each thread of `pid` is blocked in: the system call number and its
// first argument, from /proc/<pid>/task/<tid>/syscall.
std::map<pid_t, std::pair<long, std::string>> blocked_calls(pid_t pid) {
    std::map<pid_t, std::pair<long, std::string>> calls;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream line(read_file(task.path() / "syscall"));
        long number = -1;
        std::string first;
        if (line >> number >> first)
            calls[static_cast<pid_t>(std::stol(task.path().filename().string()))] = {number, first};
    }
    return calls;
}

bool catches(pid_t pid, int sig) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) & (1ull << (sig - 1));
    return false;
}

// Whether `pid` itself holds a socket listening on `port`, on the wildcard
// address when `wildcard` is set: a connection that succeeds may reach
// another test's listener that took the port first.
bool listens_itself(pid_t pid, std::uint16_t port, bool wildcard) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (wildcard && local.substr(0, colon).find_first_not_of('0') != std::string::npos) continue;
            inodes.insert("socket:[" + inode + "]");
        }
    }
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        auto target = std::filesystem::read_symlink(fd.path(), unreadable);
        if (!unreadable && inodes.contains(target.string())) return true;
    }
    return false;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 20s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(DaemonStartup, FatalFailuresEndWithStatus101) {
    auto dir = make_temp_dir();
    std::ofstream(dir / "plain-file") << "x";
    std::uint16_t busy_port = free_port();
    // Something else holds this port for the whole test.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(busy_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> log_filter;
        std::vector<std::string> on_stderr;
        std::vector<std::string> on_stdout;
    };
    const Case cases[] = {
        {"logs-path is a file",
         daemon_args(free_port(), {"--logs-path", (dir / "plain-file").string()}),
         "info",
         {"invalid logs-path: File exists (os error 17)"},
         {}},
        {"logs-path below a file",
         daemon_args(free_port(), {"--logs-path", (dir / "plain-file" / "logs").string()}),
         "info",
         {"thread 'main' panicked at 'invalid logs-path: "},
         {}},
        {"empty module name in the log filter", daemon_args(free_port()), "=debug", {"Failed to configure logger",
                                                                                     "ConfigError"}, {}},
        {"port in use",
         daemon_args(busy_port),
         std::nullopt,
         {},
         {"ERROR logging] thread 'main' panicked at 'failed to start server: failed to bind tcp listener",
          "Caused by:", "Address already in use (os error 98)"}},
    };
    for (const auto& c : cases) {
        DaemonProcess daemon(c.args, c.log_filter);
        EXPECT_EQ(daemon.wait_exit(), 101) << c.name << "\n" << daemon.out() << daemon.err();
        for (const auto& text : c.on_stderr) {
            EXPECT_NE(daemon.err().find(text), std::string::npos) << c.name << " lacks " << text << "\n" << daemon.err();
        }
        for (const auto& text : c.on_stdout) {
            EXPECT_NE(daemon.out().find(text), std::string::npos) << c.name << " lacks " << text << "\n" << daemon.out();
        }
        // Failures before the logger exists are not logged at all.
        if (c.on_stdout.empty()) {
            EXPECT_EQ(daemon.out(), "") << c.name;
        }
    }
    ::close(holder);
    std::filesystem::remove_all(dir);
}

TEST(DaemonStartup, LogFileUnderARelativeLogsPath) {
    auto dir = make_temp_dir();
    auto port = free_port();
    {
        DaemonProcess daemon(daemon_args(port, {"--logs-path", "nested/logs"}), "debug", dir);
        ASSERT_TRUE(wait_listening(port)) << daemon.out() << daemon.err();
        daemon.close_stdin();
        ASSERT_EQ(daemon.wait_exit(), 0) << daemon.out() << daemon.err();
        // With a log file the console shows errors only.
        EXPECT_EQ(daemon.out().find("INFO"), std::string::npos) << daemon.out();
    }
    auto logs = std::filesystem::canonical(dir / "nested" / "logs");
    EXPECT_EQ(mode_of(dir / "nested"), 0700u);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "woxdaemon.log"), 0600u);
    auto log = read_file(logs / "woxdaemon.log");
    // The first line shows the path as given.
    EXPECT_EQ(log.find("["), 0u);
    expect_in_order(log, {"INFO server] woxdaemon-server started with Opts { port: " + std::to_string(port) +
                              ", exposed: false, logs_path: Some(\"nested/logs\"), instance_uid: servertestinstance }\n",
                          "DEBUG server] Terminating daemon services\n", "DEBUG server] Shutting down server\n",
                          "DEBUG server] Server is shut down\n", "INFO server] woxdaemon-server is shut down\n"});
    std::filesystem::remove_all(dir);
}

enum class Stop { Sigint, StdinEnd, StdinEndAtOnce };

TEST(DaemonStop, FirstRequestShutsDownGracefully) {
    for (Stop stop : {Stop::Sigint, Stop::StdinEnd, Stop::StdinEndAtOnce}) {
        auto port = free_port();
        DaemonProcess daemon(daemon_args(port), "debug");
        if (stop == Stop::StdinEndAtOnce) {
            daemon.close_stdin();
        } else {
            ASSERT_TRUE(wait_listening(port)) << daemon.out() << daemon.err();
            // An open connection does not hold the shutdown up.
            auto head = upgrade_request("127.0.0.1", port, "127.0.0.1:" + std::to_string(port), std::nullopt);
            EXPECT_EQ(response_status(head), 101) << head;
            stop == Stop::Sigint ? daemon.signal(SIGINT) : daemon.close_stdin();
        }
        EXPECT_EQ(daemon.wait_exit(6s), 0) << static_cast<int>(stop) << "\n" << daemon.out() << daemon.err();
        expect_in_order(daemon.out(), {"INFO server] woxdaemon-server started with",
                                       "DEBUG server] Terminating daemon services",
                                       "DEBUG server] Shutting down server", "DEBUG server] Server is shut down",
                                       "INFO server] woxdaemon-server is shut down"});
        EXPECT_EQ(daemon.out().find("Shutdown timed out"), std::string::npos);
    }
}

// A graceful shutdown takes a millisecond, so the daemon is held inside
// it: its standard output is a pipe kept full, and the main thread blocks
// in writing "Terminating daemon services". The second interrupt then has to
// end the process on its own.
TEST(DaemonStop, SecondSigintExitsWithStatusOne) {
#if defined(__SANITIZE_THREAD__)
    // Exiting at once while other threads run is the point here; ThreadSanitizer
    // turns that into its own exit status.
    GTEST_SKIP() << "an immediate exit with running threads is reported by ThreadSanitizer";
#endif
    DaemonProcess daemon(daemon_args(free_port()), "server=debug", {}, DaemonProcess::Output::Pipe);
    ASSERT_TRUE(daemon.read_out_until("woxdaemon-server started with")) << daemon.out();
    const pid_t pid = daemon.pid();
    ASSERT_TRUE(eventually([&] { return catches(pid, SIGINT); }));
    daemon.fill_out_pipe();
    daemon.signal(SIGINT);
    constexpr long kWrite = 1, kFutex = 202, kEpollWait = 232, kEpollPwait = 281;
    // One look at every thread: the main one blocked in its write and another
    // one idle. Idle threads wait on a futex or, for a connection lane's
    // io_context, in epoll; either kind can take the second interrupt.
    std::set<std::string> idle_waits;
    pid_t idle_thread = 0;
    ASSERT_TRUE(eventually([&] {
        auto calls = blocked_calls(pid);
        if (calls[pid] != std::pair<long, std::string>{kWrite, "0x1"}) return false;
        idle_waits.clear();
        idle_thread = 0;
        for (const auto& [tid, call] : calls) {
            if (tid == pid) continue;
            if (call.first == kFutex) idle_waits.insert(call.second);
            if (call.first == kFutex || call.first == kEpollWait || call.first == kEpollPwait) idle_thread = tid;
        }
        return idle_thread != 0;
    }));
    // Not to the main thread: that would break off its blocked write.
    ASSERT_EQ(::syscall(SYS_tgkill, pid, idle_thread, SIGINT), 0);
    // The interrupt listener now waits for the log lock the main thread holds.
    EXPECT_TRUE(eventually([&] {
        for (const auto& [tid, call] : blocked_calls(pid))
            if (call.first == kFutex && !idle_waits.contains(call.second)) return true;
        return false;
    }));
    daemon.drain_out();
    EXPECT_EQ(daemon.wait_exit(6s), 1) << daemon.out();
    EXPECT_EQ(daemon.out().find("woxdaemon-server is shut down"), std::string::npos) << daemon.out();
}

TEST(DaemonListener, LoopbackOnlyUnlessExposed) {
    auto outside = outside_address();
    if (!outside) GTEST_SKIP() << "no non-loopback IPv4 address";
    for (bool exposed : {false, true}) {
        // Another test may take the port between free_port and the daemon's
        // bind; that daemon then ends, and the next port is tried.
        std::optional<DaemonProcess> daemon;
        std::uint16_t port = 0;
        for (int attempt = 0; attempt < 5; attempt++) {
            port = free_port();
            daemon.emplace(
                daemon_args(port, exposed ? std::vector<std::string>{"--exposed"} : std::vector<std::string>{}),
                "warn");
            bool listening = eventually([&] {
                return listens_itself(daemon->pid(), port, exposed) || daemon->wait_exit(0ms).has_value();
            });
            ASSERT_TRUE(listening) << daemon->out() << daemon->err();
            if (!daemon->wait_exit(0ms)) break;
            daemon.reset();
        }
        ASSERT_TRUE(daemon) << "no free port in five tries";
        auto host = *outside + ":" + std::to_string(port);
        auto head = upgrade_request(*outside, port, host, std::nullopt);
        if (exposed) {
            EXPECT_EQ(response_status(head), 101) << head;
            EXPECT_TRUE(daemon->wait_for_out("WARN server] Listening on all interfaces without authentication: "
                                             "anyone who can reach port " +
                                             std::to_string(port)))
                << daemon->out();
        } else {
            // The operating system refuses it: nothing listens there.
            EXPECT_EQ(head, "");
            EXPECT_EQ(daemon->out().find("Listening on all interfaces"), std::string::npos);
        }
        daemon->close_stdin();
        EXPECT_EQ(daemon->wait_exit(6s), 0) << daemon->out();
    }
}

TEST(DaemonHandshake, RefusesCrossSiteAndForeignHostRequests) {
    auto port = free_port();
    auto p = std::to_string(port);
    DaemonProcess daemon(daemon_args(port), "warn");
    ASSERT_TRUE(wait_listening(port)) << daemon.out() << daemon.err();
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        int status;
        std::string logged;  // for refusals: the WARN line's offending header
    };
    const Case cases[] = {
        {"127.0.0.1:" + p, std::nullopt, 101, ""},
        {"localhost:" + p, std::nullopt, 101, ""},
        {"[::1]:" + p, std::nullopt, 101, ""},
        {"127.0.0.1", std::nullopt, 101, ""},
        {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 101, ""},
        {"localhost:" + p, "ws://localhost:" + p, 101, ""},
        {"127.0.0.1:" + p, "http://evil.example", 403, "cross-site Origin \"http://evil.example\""},
        {"127.0.0.1:" + p, "http://localhost:" + p, 403, "cross-site Origin \"http://localhost:" + p + "\""},
        {"127.0.0.1:" + p, "null", 403, "cross-site Origin \"null\""},
        {"rebound.example:" + p, std::nullopt, 403, "Host \"rebound.example:" + p + "\" is not a loopback address"},
        {"rebound.example:" + p, "http://rebound.example:" + p, 403, "Host \"rebound.example:" + p + "\""},
        {std::nullopt, std::nullopt, 403, "Host (none) is not a loopback address"},
    };
    for (const auto& c : cases) {
        auto head = upgrade_request("127.0.0.1", port, c.host, c.origin);
        EXPECT_EQ(response_status(head), c.status) << c.host.value_or("-") << " " << c.origin.value_or("-") << "\n"
                                                   << head;
        if (!c.logged.empty()) {
            EXPECT_TRUE(daemon.wait_for_out("WARN server] [127.0.0.1:")) << daemon.out();
            EXPECT_TRUE(daemon.wait_for_out(" connection] Refused WebSocket handshake: " + c.logged)) << daemon.out();
        }
    }
    daemon.close_stdin();
    EXPECT_EQ(daemon.wait_exit(6s), 0) << daemon.out();
}

TEST(DaemonHandshake, PlainRequestFailsOnlyItsConnection) {
    auto port = free_port();
    DaemonProcess daemon(daemon_args(port), "error");
    ASSERT_TRUE(wait_listening(port)) << daemon.out() << daemon.err();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(daemon.wait_for_out("ERROR server] ws error: ")) << daemon.out();
    ::close(fd);
    auto head = upgrade_request("127.0.0.1", port, "127.0.0.1:" + std::to_string(port), std::nullopt);
    EXPECT_EQ(response_status(head), 101) << head;
    daemon.close_stdin();
    EXPECT_EQ(daemon.wait_exit(6s), 0) << daemon.out() << daemon.err();
}

}  // namespace
}  // namespace wox::server::testing

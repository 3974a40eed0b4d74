// The process service over a real WebSocket connection: the execution call
// with pipes and on a pseudo-terminal, its control commands, the other
// methods, and many children started and ended without a zombie or a leaked
// descriptor.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apis/tests/exec_api_e2e_support.h"

namespace wox::apis::testing::exec_e2e {
namespace {

enum class Mode { Pipe, Pty };

struct ExecCase {
    const char* name;
    Mode mode;
    Json args;  // executablePath, arguments, and any other argument
    // What the client does after the call answered.
    std::function<void(Client&, ExecRun&)> act;
    std::optional<std::string> failure;  // the call fails with this text, or
    std::string out;                     // the whole output
    Json exit_code;                      // null: none
};

Json pty(int rows, int cols, bool echo = false) { return Json{{"rows", rows}, {"cols", cols}, {"echo", echo}}; }

Json exec_args(std::string program, std::vector<std::string> arguments, Json extra = Json::object()) {
    Json args{{"executablePath", std::move(program)},
              {"arguments", std::move(arguments)},
              {"environment", Json{{"type", "Inherit"}}}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
}

Json sh(const std::string& script, Json extra = Json::object()) {
    return exec_args("/bin/sh", {"-c", script}, std::move(extra));
}

Json in_mode(Mode mode, Json args) {
    if (mode == Mode::Pty && !args.contains("pty")) args["pty"] = pty(24, 80);
    return args;
}

// Waits until the output holds `text`.
void await_output(Client& client, ExecRun& run, const std::string& text) {
    client.until([&] { return run.out.find(text) != std::string::npos || run.finished(); });
}

class ExecApiEndToEnd : public ::testing::Test {
protected:
    // The daemon's wait for children wakes on SIGCHLD; the client's blocking
    // reads must not be interrupted by it. The runtime's threads exist by
    // now and keep taking the signal.
    ExecApiEndToEnd() {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &old_mask_);
    }
    ~ExecApiEndToEnd() override { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::cerr << line << "\n";
    }
    LogCapture logs;
    TestServer server;

private:
    sigset_t old_mask_;
};

TEST_F(ExecApiEndToEnd, ExecutionCallOverPipesAndATerminal) {
    ::setenv("EXECAPI_E2E_INHERITED", "from the daemon", 1);
    const auto nothing = [](Client&, ExecRun&) {};
    const auto kill = [](Client& c, ExecRun& r) { c.command(r, Json{{"type", "Kill"}}); };
    const std::string missing_program =
        R"(Failed to execute "/nonexistent/program" (cwd None, arguments [], env Inherit))";
    const ExecCase cases[] = {
        {"echo", Mode::Pipe, exec_args("echo", {"hi"}), nothing, {}, "hi\n", 0},
        {"echo", Mode::Pty, exec_args("echo", {"hi"}), nothing, {}, "hi\r\n", 0},
        {"stty size", Mode::Pty, exec_args("stty", {"size"}, {{"pty", pty(30, 100)}}), nothing, {}, "30 100\r\n", 0},
        {"exit 3", Mode::Pipe, sh("exit 3"), nothing, {}, "", 3},
        {"exit 3", Mode::Pty, sh("exit 3"), nothing, {}, "", 3},
        {"kill", Mode::Pipe, exec_args("sleep", {"100"}), kill, {}, "", nullptr},
        {"kill", Mode::Pty, exec_args("sleep", {"100"}), kill, {}, "", nullptr},
        {"missing program", Mode::Pipe, exec_args("/nonexistent/program", {}), nothing, missing_program, "", {}},
        {"missing program", Mode::Pty, exec_args("/nonexistent/program", {}), nothing, {},
         "Failed to execute execvp for Ok(\"/nonexistent/program\"): ENOENT\r\n", 127},
        {"missing directory", Mode::Pty, exec_args("pwd", {}, {{"workingDirectoryPath", "/nonexistent/dir"}}),
         nothing, {}, "Failed to change current dir to [/nonexistent/dir]: ENOENT\r\n", 127},
        {"missing directory", Mode::Pipe, exec_args("pwd", {}, {{"workingDirectoryPath", "/nonexistent/dir"}}),
         nothing, R"(Failed to execute "pwd" (cwd Some("/nonexistent/dir"), arguments [], env Inherit))", "", {}},
        {"working directory", Mode::Pipe, exec_args("pwd", {}, {{"workingDirectoryPath", "/usr"}}), nothing, {},
         "/usr\n", 0},
        {"empty working directory", Mode::Pipe, exec_args("pwd", {}, {{"workingDirectoryPath", ""}}), nothing, {},
         std::filesystem::current_path().string() + "\n", 0},
        {"inherit", Mode::Pipe, sh("echo \"$EXECAPI_E2E_INHERITED\""), nothing, {}, "from the daemon\n", 0},
        {"inherit", Mode::Pty, sh("echo \"$EXECAPI_E2E_INHERITED\""), nothing, {}, "from the daemon\r\n", 0},
        {"replace", Mode::Pipe,
         exec_args("/usr/bin/env", {}, {{"environment", {{"type", "Replace"}, {"value", {{"ONLY", "x y"}}}}}}),
         nothing, {}, "ONLY=x y\n", 0},
        {"replace", Mode::Pty,
         exec_args("/usr/bin/env", {}, {{"environment", {{"type", "Replace"}, {"value", {{"ONLY", "x y"}}}}}}),
         nothing, {}, "ONLY=x y\r\n", 0},
        {"stdin", Mode::Pipe, exec_args("cat", {}), [](Client& c, ExecRun& r) {
             c.write_stdin(r, "one ");
             c.write_stdin(r, "two");
             c.close_stdin(r);
         }, {}, "one two", 0},
        {"resize", Mode::Pty,
         sh("echo ready; while [ \"$(stty size)\" != \"30 100\" ]; do sleep 0.01; done; stty size"),
         [](Client& c, ExecRun& r) {
             await_output(c, r, "ready");
             c.command(r, Json{{"type", "Resize"}, {"rows", 30}, {"cols", 100}});
         },
         {}, "ready\r\n30 100\r\n", 0},
        {"interrupt", Mode::Pipe, exec_args("sleep", {"100"}),
         [](Client& c, ExecRun& r) { c.command(r, Json{{"type", "Interrupt"}}); }, {}, "", nullptr},
        {"bytes that are not text", Mode::Pipe, sh("printf '\\377\\376'"), nothing, {}, "\xff\xfe", 0},
    };
    Client client(server.port(), server.own);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ({})", c.name, c.mode == Mode::Pipe ? "pipe" : "pty"));
        ExecRun& run = client.start_exec(in_mode(c.mode, c.args));
        client.until([&] { return run.answered || run.failure.has_value(); });
        if (c.failure) {
            EXPECT_EQ(run.failure, c.failure);
            continue;
        }
        ASSERT_FALSE(run.failure) << *run.failure;
        EXPECT_GT(run.pid, 0);
        c.act(client, run);
        client.finish(run);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(run.exit_failure) << run.exit_failure->debug_text();
        EXPECT_EQ(run.exit_code(), c.exit_code);
        // On a terminal the exit status follows all of the output.
        if (c.mode == Mode::Pty) {
            EXPECT_FALSE(run.out_after_exit);
        }
    }
    ::unsetenv("EXECAPI_E2E_INHERITED");
}

TEST_F(ExecApiEndToEnd, StandardErrorIsItsOwnStreamOnPipesAndClosesAtOnceOnATerminal) {
    Client client(server.port(), server.own);
    ExecRun& piped = client.start_exec(sh("echo out; echo err >&2"));
    client.finish(piped);
    EXPECT_EQ(piped.out, "out\n");
    EXPECT_EQ(piped.err, "err\n");
    ExecRun& terminal = client.start_exec(sh("echo err >&2; read x", {{"pty", pty(24, 80)}}));
    client.until([&] { return terminal.err_closed && terminal.out.find("err") != std::string::npos; });
    EXPECT_EQ(terminal.err, "");
    EXPECT_FALSE(terminal.exit_value);
    client.write_stdin(terminal, "\n");
    client.finish(terminal);
    EXPECT_EQ(terminal.out, "err\r\n");
    EXPECT_EQ(terminal.exit_code(), 0);
}

TEST_F(ExecApiEndToEnd, ATerminalEchoesInputOnlyWhenAsked) {
    Client client(server.port(), server.own);
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo);
        ExecRun& run = client.start_exec(sh("read x; echo \"got $x\"", {{"pty", pty(24, 80, echo)}}));
        client.until([&] { return run.answered; });
        client.write_stdin(run, "abc\n");
        client.finish(run);
        EXPECT_EQ(run.out, echo ? "abc\r\ngot abc\r\n" : "got abc\r\n");
    }
}

TEST_F(ExecApiEndToEnd, ALargeInputReachesTheChildWhole) {
    Client client(server.port(), server.own);
    std::string input;
    for (int i = 0; input.size() < 300000; ++i) input += fmt::format("line {}\n", i);
    ExecRun& run = client.start_exec(exec_args("wc", {"-c"}));
    client.until([&] { return run.answered; });
    for (std::size_t at = 0; at < input.size(); at += 200000) client.write_stdin(run, input.substr(at, 200000));
    client.close_stdin(run);
    client.finish(run);
    EXPECT_EQ(run.out, fmt::format("{}\n", input.size()));
}

// A busy child's output is read in large blocks; it still goes out whole, in
// order and in chunks of at most 8192 bytes, on both output streams.
TEST_F(ExecApiEndToEnd, LargeOutputOverPipesArrivesWholeInChunksOfAtMost8192Bytes) {
    Client client(server.port(), server.own);
    std::string expected;
    for (int i = 1; i <= 300000; ++i) expected += fmt::format("{}\n", i);
    ExecRun& run = client.start_exec(sh("seq 1 300000; seq 1 300000 >&2"));
    client.finish(run);
    ASSERT_EQ(run.out.size(), expected.size());
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, expected);
    EXPECT_LE(run.largest_chunk, 8192u);
    EXPECT_GT(run.largest_chunk, 0u);
    EXPECT_EQ(run.exit_code(), 0);
}

TEST_F(ExecApiEndToEnd, LargeOutputOnATerminalArrivesWholeBeforeTheExitStatus) {
    Client client(server.port(), server.own);
    for (int round = 0; round < 5; ++round) {
        ExecRun& run = client.start_exec(sh("seq 1 20000", {{"pty", pty(24, 80)}}));
        client.finish(run);
        std::string expected;
        for (int i = 1; i <= 20000; ++i) expected += fmt::format("{}\r\n", i);
        ASSERT_EQ(run.out.size(), expected.size());
        EXPECT_EQ(run.out, expected);
        EXPECT_FALSE(run.out_after_exit);
        EXPECT_EQ(run.exit_code(), 0);
    }
}

TEST_F(ExecApiEndToEnd, ResizeOfAPipedChildIsLoggedAndChangesNothing) {
    Client client(server.port(), server.own);
    ExecRun& run = client.start_exec(exec_args("cat", {}));
    client.until([&] { return run.answered; });
    client.command(run, Json{{"type", "Resize"}, {"rows", 30}, {"cols", 100}});
    const std::string line = fmt::format("error apis::exec_api: [{}] This process has not pty attached", run.pid);
    EXPECT_TRUE(eventually([&] { return logs.contains(line); }));
    client.close_stdin(run);
    client.finish(run);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_TRUE(logs.contains(fmt::format("trace apis::exec_api: [{}] Received resize request 100x30", run.pid)));
    EXPECT_TRUE(logs.contains(
        fmt::format("trace apis::exec_api: [{}] Child is terminated ExitStatus {{ exit_code: Some(0) }}", run.pid)));
}

bool is_zombie_child_of(pid_t parent, pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    return state == 'Z' && ppid == parent;
}

// Closing the control stream early gives "Sudden death"; the child runs on,
// unsignalled, and is still reaped when it ends.
TEST_F(ExecApiEndToEnd, AClosedControlStreamLeavesTheChildRunningAndStillReaped) {
    Client client(server.port(), server.own);
    for (Mode mode : {Mode::Pipe, Mode::Pty}) {
        ExecRun& run = client.start_exec(in_mode(mode, sh("read x; echo \"late $x\"")));
        client.until([&] { return run.answered; });
        client.close_control(run);
        client.until([&] { return run.exit_done; });
        ASSERT_TRUE(run.exit_failure);
        EXPECT_EQ(run.exit_failure->request_error, "Sudden death");
        // Still running and still served.
        EXPECT_EQ(::kill(run.pid, 0), 0);
        client.write_stdin(run, "line\n");
        client.until([&] { return run.out_closed && run.err_closed; });
        EXPECT_NE(run.out.find("late line"), std::string::npos);
        EXPECT_TRUE(eventually([&] { return ::kill(run.pid, 0) != 0 && errno == ESRCH; }))
            << "child " << run.pid << " left unreaped";
    }
}

TEST_F(ExecApiEndToEnd, KillSignalsProcessesByTheSignalTable) {
    Client client(server.port(), server.own);
    ExecRun& run = client.start_exec(exec_args("sleep", {"100"}));
    client.until([&] { return run.answered; });
    const std::string missing = fmt::format("No process with pid {} found", 0x7ffffff0);
    struct Case {
        std::int32_t pid;
        Json signal;
        std::optional<Json> result;
        std::string failure;
    };
    const Case cases[] = {
        {run.pid, 16, {}, "unsupported signal 16"},
        {run.pid, 0, {}, "unsupported signal 0"},
        {run.pid, 32, {}, "unsupported signal 32"},
        {0x7ffffff0, 16, {}, missing},
        {run.pid, nullptr, {}, "invalid type: null, expected u32"},
        {run.pid, -1, {}, "invalid value: integer `-1`, expected u32"},
        {run.pid, 15, Json(true), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal.dump());
        auto [result, failure] = client.call("kill", Json{{"pid", c.pid}, {"signal", c.signal}});
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(failure, c.failure);
    }
    client.finish(run);
    EXPECT_EQ(run.exit_code(), nullptr);  // ended by SIGTERM
}

TEST_F(ExecApiEndToEnd, ProcessTableMethods) {
    Client client(server.port(), server.own);
    ExecRun& run = client.start_exec(sh("sleep 100 | cat; true"));
    client.until([&] { return run.answered; });
    // The children are forked as shells and only then exec'd: the wait is
    // for their new names too.
    std::optional<Json> info;
    auto child_names = [&] {
        std::vector<std::string> names;
        for (const auto& child : info->at("children")) names.push_back(child.at("name"));
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> names{"cat", "sleep"};
    ASSERT_TRUE(eventually([&] {
        info = client.call("getProcessInfo", Json{{"pid", run.pid}}).first;
        return info && info->at("status") == Json({{"type", "Sleep"}}) && child_names() == names;
    }));
    EXPECT_EQ(info->at("pid"), run.pid);
    EXPECT_EQ(info->at("parent"), ::getpid());
    EXPECT_EQ(info->at("cmd"), Json({"/bin/sh", "-c", "sleep 100 | cat; true"}));
    for (const auto& child : info->at("children")) EXPECT_TRUE(child.at("children").is_null());
    EXPECT_EQ(client.call("getProcessInfo", Json{{"pid", 0x7ffffff0}}), std::make_pair(std::optional<Json>(nullptr), std::string()));

    auto [list, failure] = client.call("getProcessList", Json::object());
    ASSERT_TRUE(list) << failure;
    bool self = false, child = false;
    for (const auto& p : *list) {
        EXPECT_TRUE(p.at("children").is_null());
        self = self || p.at("pid") == ::getpid();
        child = child || p.at("pid") == run.pid;
    }
    EXPECT_TRUE(self && child);

    EXPECT_EQ(client.call("getPlatform", Json::object()).first, Json({{"arch", "x86_64"}, {"os", "linux"}}));
    auto env = client.call("getEnvironmentInternal", Json::object()).first;
    ASSERT_TRUE(env);
    EXPECT_EQ(env->at("os"), "linux");
    EXPECT_EQ(env->at("environment").at("PATH"), std::getenv("PATH"));
    EXPECT_EQ(client.call("getprocesslist", Json::object()).second,
              "Service orchard.api.ExecApi has not method getprocesslist");
    EXPECT_EQ(client.call("getProcessInfo", Json::object()).second, "invalid type: null, expected i32");

    // Ending the pipeline's sleep lets cat and then the shell end.
    std::int32_t sleep_pid = 0;
    for (const auto& child : info->at("children"))
        if (child.at("name") == "sleep") sleep_pid = child.at("pid");
    EXPECT_EQ(client.call("kill", Json{{"pid", sleep_pid}, {"signal", 9}}).first, Json(true));
    client.finish(run);
    EXPECT_EQ(run.exit_code(), 0);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (::readdir(dir)) ++n;
    ::closedir(dir);
    return n;
}

std::vector<pid_t> zombie_children() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    while (auto* entry = ::readdir(dir)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid > 0 && is_zombie_child_of(::getpid(), pid)) out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

// Children of every kind, some killed, some left by their control stream.
// The client closes the input streams of the finished runs, except in the
// last batch, whose streams end with the connection.
TEST_F(ExecApiEndToEnd, ManyChildrenLeaveNoZombieAndNoDescriptor) {
    {
        // The first wait for a child opens the process's signal pipe for good.
        Client client(server.port(), server.own);
        client.finish(client.start_exec(exec_args("true", {})));
    }
    const std::size_t before = open_descriptors();
    {
        Client client(server.port(), server.own);
        constexpr int kBatch = 20, kBatches = 15;
        for (int b = 0; b < kBatches; ++b) {
            std::vector<ExecRun*> runs;
            for (int i = 0; i < kBatch; ++i) {
                const Mode mode = i % 2 ? Mode::Pty : Mode::Pipe;
                switch (i % 5) {
                    case 0: runs.push_back(&client.start_exec(in_mode(mode, exec_args("echo", {"x"})))); break;
                    case 1: runs.push_back(&client.start_exec(in_mode(mode, exec_args("sleep", {"100"})))); break;
                    case 2: runs.push_back(&client.start_exec(in_mode(mode, exec_args("cat", {})))); break;
                    case 3: runs.push_back(&client.start_exec(in_mode(mode, sh("exit 7")))); break;
                    default: runs.push_back(&client.start_exec(in_mode(mode, exec_args("/nonexistent/x", {})))); break;
                }
            }
            for (int i = 0; i < kBatch; ++i) {
                ExecRun& run = *runs[i];
                const Mode mode = i % 2 ? Mode::Pty : Mode::Pipe;
                client.until([&] { return run.answered || run.failure; });
                if (run.failure) continue;
                if (i % 5 == 1) client.command(run, Json{{"type", "Kill"}});
                // A terminal's input ends with ^D; closing our end of it
                // leaves the terminal open.
                if (i % 5 == 2 && mode == Mode::Pty) client.write_stdin(run, "\x04");
                if (i % 5 == 2) client.close_stdin(run);
                // Some leave the child to end by itself.
                if (i % 5 == 3 && b % 2) client.close_control(run);
            }
            for (int i = 0; i < kBatch; ++i) {
                ExecRun& run = *runs[i];
                client.finish(run);
                if (run.failure) continue;
                if (i % 5 == 3) {
                    EXPECT_TRUE(run.exit_code() == 7 || (run.exit_failure && b % 2)) << run.exit_code();
                }
                if (b + 1 < kBatches && i % 5 != 2) client.close_stdin(run);
                if (b + 1 < kBatches && !(i % 5 == 3 && b % 2)) client.close_control(run);
            }
        }
        EXPECT_TRUE(eventually([&] { return zombie_children().empty(); })) << zombie_children().size();
    }
    EXPECT_TRUE(eventually([&] { return zombie_children().empty(); })) << zombie_children().size();
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " open, " << before << " before";
}

}  // namespace
}  // namespace wox::apis::testing::exec_e2e

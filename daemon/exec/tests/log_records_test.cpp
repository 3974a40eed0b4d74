// The trace records of launches and waits, with their targets.
#include <sys/wait.h>

#include "exec/child_wait.h"
#include "exec_test_support.h"
#include "logging/log.h"
#include "logging/tests/log_capture.h"

namespace wox::exec::testing {
namespace {

class LogRecords : public ExecFixture {
protected:
    bool logged(const std::string& line) { return logs.contains(line); }

    log::testing::LogCapture logs{log::Filter{log::Level::Off, {{"exec", log::Level::Trace}}}};
};

TEST_F(LogRecords, PipedLaunch) {
    auto p = launch_ok(Mode::Pipe, cmd("echo", {"hi"}));
    EXPECT_EQ(wait(p)->code, 0);
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "trace exec::executor: Spawn Command { program: \"echo\", arguments: [\"hi\"], current_dir: None, env: "
              "Inherit }");
    EXPECT_EQ(lines[1], fmt::format("trace exec::executor: Spawned pid {} for echo", p.pid));
}

TEST_F(LogRecords, TerminalLaunch) {
    auto p = launch_ok(Mode::Pty, cmd("echo", {"hi"}, EnvironmentOpts::merge({{"A", "1"}}), "/tmp"),
                       PtyOptions{30, 100, false});
    EXPECT_EQ(wait(p)->code, 0);
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "trace exec::executor: spawn_pty command=Command { program: \"echo\", arguments: [\"hi\"], current_dir: "
              "Some(\"/tmp\"), env: Merge { value: {\"A\": \"1\"} } }, pty=PtyOptions { rows: 30, cols: 100, echo: "
              "false }");
    EXPECT_EQ(lines[1], fmt::format("trace exec::unix: echo Forked successfully, child pid is {}", p.pid));
}

TEST_F(LogRecords, FailedPipedLaunchLogsOnlyTheAttempt) {
    auto launched = launch(Mode::Pipe, cmd("/nonexistent/x"));
    ASSERT_FALSE(launched.ok());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("Spawned pid"), std::string::npos) << line;
}

TEST_F(LogRecords, WaitForChildProcess) {
    auto p = launch_ok(Mode::Pty, sh("read x; exit 2"), PtyOptions{24, 80, false});
    std::optional<Result<ExitStatus>> status;
    asio::co_spawn(ctx, store(wait_for_child_process(ex, p.pid), status), asio::detached);
    const std::string prefix = fmt::format("trace exec::unix: wait_for_child_process({})", p.pid);
    ASSERT_TRUE(drive([&] { return logged(prefix + ", initial state is StillAlive"); }));
    EXPECT_TRUE(logged(prefix));
    ASSERT_TRUE(run(write(p.stdin_writer, "\n")));
    ASSERT_TRUE(drive([&] { return status.has_value(); }));
    ASSERT_TRUE(status->ok());
    EXPECT_EQ((*status)->code, 2);
    EXPECT_TRUE(logged(prefix + " received SIGCHLD"));
    EXPECT_TRUE(logged(fmt::format("{} waitpid returns Exited(Pid({}), 2)", prefix, p.pid)));
}

TEST_F(LogRecords, WaitForAChildThatHasAlreadyExited) {
    auto p = launch_ok(Mode::Pty, sh("exit 0"));
    EXPECT_EQ(drain_stdout(p), "");
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(wait(p)->code, 0);
    EXPECT_TRUE(logged(fmt::format("trace exec::unix: wait_for_child_process({}), initial state is Exited(Pid({}), 0)",
                                   p.pid, p.pid)));
    EXPECT_FALSE(logged(fmt::format("trace exec::unix: wait_for_child_process({}) received SIGCHLD", p.pid)));
}

}  // namespace
}  // namespace wox::exec::testing

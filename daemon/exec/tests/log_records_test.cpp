// The trace records of launches and waits, with their targets.
#include <mutex>
#include <sys/wait.h>

#include <spdlog/sinks/base_sink.h>

#include "exec/child_wait.h"
#include "exec_test_support.h"
#include "logging/log.h"

namespace wox::exec::testing {
namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(fmt::format("{}|{}|{}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     spdlog::level::to_string_view(msg.level),
                                     std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class LogRecords : public ExecFixture {
protected:
    void SetUp() override {
        sink = std::make_shared<CaptureSink>();
        log::Filter filter;
        filter.modules["exec"] = log::Level::Trace;
        log::install(filter, {sink});
    }
    void TearDown() override { log::reset(); }

    bool logged(const std::string& line) {
        auto all = sink->lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    std::shared_ptr<CaptureSink> sink;
};

TEST_F(LogRecords, PipedLaunch) {
    auto p = launch_ok(Mode::Pipe, cmd("echo", {"hi"}));
    EXPECT_EQ(wait(p)->code, 0);
    auto lines = sink->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "exec::executor|trace|Spawn Command { program: \"echo\", arguments: [\"hi\"], current_dir: None, env: "
              "Inherit }");
    EXPECT_EQ(lines[1], fmt::format("exec::executor|trace|Spawned pid {} for echo", p.pid));
}

TEST_F(LogRecords, TerminalLaunch) {
    auto p = launch_ok(Mode::Pty, cmd("echo", {"hi"}, EnvironmentOpts::merge({{"A", "1"}}), "/tmp"),
                       PtyOptions{30, 100, false});
    EXPECT_EQ(wait(p)->code, 0);
    auto lines = sink->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "exec::executor|trace|spawn_pty command=Command { program: \"echo\", arguments: [\"hi\"], current_dir: "
              "Some(\"/tmp\"), env: Merge { value: {\"A\": \"1\"} } }, pty=PtyOptions { rows: 30, cols: 100, echo: "
              "false }");
    EXPECT_EQ(lines[1], fmt::format("exec::unix|trace|echo Forked successfully, child pid is {}", p.pid));
}

TEST_F(LogRecords, FailedPipedLaunchLogsOnlyTheAttempt) {
    auto launched = launch(Mode::Pipe, cmd("/nonexistent/x"));
    ASSERT_FALSE(launched.ok());
    for (const auto& line : sink->lines()) EXPECT_EQ(line.find("Spawned pid"), std::string::npos) << line;
}

TEST_F(LogRecords, WaitForChildProcess) {
    auto p = launch_ok(Mode::Pty, sh("read x; exit 2"), PtyOptions{24, 80, false});
    std::optional<Result<ExitStatus>> status;
    asio::co_spawn(ctx, store(wait_for_child_process(ex, p.pid), status), asio::detached);
    const std::string prefix = fmt::format("exec::unix|trace|wait_for_child_process({})", p.pid);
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
    EXPECT_TRUE(logged(fmt::format("exec::unix|trace|wait_for_child_process({}), initial state is Exited(Pid({}), 0)",
                                   p.pid, p.pid)));
    EXPECT_FALSE(logged(fmt::format("exec::unix|trace|wait_for_child_process({}) received SIGCHLD", p.pid)));
}

}  // namespace
}  // namespace wox::exec::testing

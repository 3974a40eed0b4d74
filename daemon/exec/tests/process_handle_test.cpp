// Kill, interrupt, wait and resize of launched children, in both modes.
#include <csignal>
#include <sys/wait.h>

#include <boost/asio/signal_set.hpp>

#include "exec/child_wait.h"
#include "exec/wait_state.h"
#include "exec_test_support.h"

namespace wox::exec::testing {
namespace {

class HandleTest : public ExecFixture, public ::testing::WithParamInterface<Mode> {};

// Blocks until pid is a zombie, without reaping it.
void await_zombie(std::int32_t pid) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST_P(HandleTest, KillEndsTheChildWithoutExitCode) {
    auto p = launch_ok(GetParam(), cmd("sleep", {"30"}));
    auto killed = run(p.handle->kill());
    ASSERT_TRUE(killed.ok()) << killed.error().message();
    // Piped: kill returns only once the child is reaped. Terminal: at once.
    EXPECT_EQ(p.handle->reaped().has_value(), GetParam() == Mode::Pipe);
    auto status = wait(p);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ExitStatus{std::nullopt});
}

TEST_P(HandleTest, InterruptSendsSigterm) {
    auto p = launch_ok(GetParam(), cmd("sleep", {"30"}));
    ASSERT_TRUE(run(p.handle->interrupt()).ok());
    auto status = wait(p);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, std::nullopt);
}

TEST_P(HandleTest, ChildIgnoringSigtermKeepsRunning) {
    auto p = launch_ok(GetParam(),
                       sh("trap '' TERM; echo ready; read x; echo alive; read y", EnvironmentOpts::inherit()),
                       PtyOptions{24, 80, false});
    EXPECT_NE(run(read_until(p.stdout_reader, "ready")).find("ready"), std::string::npos);
    ASSERT_TRUE(run(p.handle->interrupt()).ok());
    // An ignored signal is dropped when sent: the child answers afterwards.
    ASSERT_TRUE(run(write(p.stdin_writer, "x\n")));
    EXPECT_NE(run(read_until(p.stdout_reader, "alive")).find("alive"), std::string::npos);
    auto state = waitpid_nohang(p.pid);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->kind, WaitState::Kind::StillAlive);
    ASSERT_TRUE(run(p.handle->kill()).ok());
    EXPECT_EQ(wait(p)->code, std::nullopt);
}

TEST_P(HandleTest, WaitAfterTheChildHasAlreadyExited) {
    auto p = launch_ok(GetParam(), sh("exit 3"));
    await_zombie(p.pid);
    auto first = wait(p);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->code, 3);
    // Reaped: a second wait answers the kept status, kill and interrupt no
    // longer signal the pid (it may belong to another process by now).
    auto second = wait(p);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->code, 3);
    auto killed = run(p.handle->kill());
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error().os_error(), ESRCH);
    auto interrupted = run(p.handle->interrupt());
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(interrupted.error().message(), "No such process (os error 3)");
}

TEST_P(HandleTest, WaitCanBeCancelledAndBegunAfresh) {
    auto p = launch_ok(GetParam(), sh("read x; exit 4"), PtyOptions{24, 80, false});
    {
        // A wait abandoned half-way leaves the child to the next wait.
        asio::cancellation_signal cancel;
        bool done = false;
        std::optional<Result<ExitStatus>> outcome;
        asio::co_spawn(ctx, store(p.handle->wait(), outcome),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
        ctx.restart();
        ctx.poll();
        cancel.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(drive([&] { return done; }));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->ok());
        EXPECT_FALSE(p.handle->reaped().has_value());
    }
    ASSERT_TRUE(run(write(p.stdin_writer, "go\n")));
    EXPECT_EQ(wait(p)->code, 4);
}

// A handle dropped while its child still runs (the control stream ended
// early): the child is reaped in the background once it ends.
TEST_P(HandleTest, DroppedHandleStillReapsTheChild) {
    auto p = launch_ok(GetParam(), sh("read x"), PtyOptions{24, 80, false});
    std::int32_t pid = p.pid;
    p.handle.reset();
    ASSERT_TRUE(run(write(p.stdin_writer, "\n")));
    p.stdin_writer.close();
    auto reaped = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    };
    EXPECT_TRUE(drive(reaped));
}

INSTANTIATE_TEST_SUITE_P(BothModes, HandleTest, ::testing::Values(Mode::Pipe, Mode::Pty),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

class ResizeTest : public ExecFixture {};

TEST_F(ResizeTest, ResizeChangesTheWindowSize) {
    auto p = launch_ok(Mode::Pty, sh("read x; stty size; read y; stty size"), PtyOptions{24, 80, false});
    ASSERT_TRUE(p.resizer.has_value());
    ASSERT_TRUE(p.resizer->resize(30, 100).ok());
    ASSERT_TRUE(run(write(p.stdin_writer, "\n")));
    EXPECT_EQ(run(read_until(p.stdout_reader, "\n")), "30 100\r\n");
    ASSERT_TRUE(p.resizer->resize(1, 65535).ok());
    ASSERT_TRUE(run(write(p.stdin_writer, "\n")));
    EXPECT_EQ(drain_stdout(p), "1 65535\r\n");
    EXPECT_EQ(wait(p)->code, 0);
}

TEST_F(ResizeTest, ResizeAfterTheTerminalIsClosedActsOnNothing) {
    auto p = launch_ok(Mode::Pty, cmd("true"));
    EXPECT_EQ(drain_stdout(p), "");
    p.stdout_reader.close();
    auto closed = p.resizer->resize(30, 100);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().os_error(), EBADF);
    // Also once the reader itself is gone.
    { ChildOutput gone = std::move(p.stdout_reader); }
    EXPECT_EQ(p.resizer->resize(30, 100).error().os_error(), EBADF);
    EXPECT_EQ(wait(p)->code, 0);
}

class ChildWaitTest : public ExecFixture {};

TEST_F(ChildWaitTest, WaitsForAForkedChild) {
    struct Case {
        const char* script;
        std::optional<int> code;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -KILL $$", std::nullopt},
    };
    // SIGCHLD keeps a handler between the cases: under ThreadSanitizer, whose
    // runtime takes every signal first, a wait whose signal set takes SIGCHLD
    // again right after the last one let it go missed the child's end now
    // and then (1 run in 30 on two busy cores; never without the sanitizer).
    asio::signal_set held(ex, SIGCHLD);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The child only execs: no test code runs on in a forked copy.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", c.script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto status = run(wait_for_child_process(ex, pid));
        ASSERT_TRUE(status.ok()) << status.error().message();
        EXPECT_EQ(status->code, c.code);
    }
}

TEST_F(ChildWaitTest, ANonChildIsAnError) {
    // Our parent is never our child.
    auto status = run(wait_for_child_process(ex, ::getppid()));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "No child processes (os error 10)");
    auto state = waitpid_nohang(::getppid());
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().os_error(), ECHILD);
}

TEST_F(ChildWaitTest, StoppedAndContinuedChildIsStillWaitedFor) {
    auto p = launch_ok(Mode::Pipe, sh("read x; exit 6"));
    ASSERT_EQ(::kill(p.pid, SIGSTOP), 0);
    ASSERT_EQ(::kill(p.pid, SIGCONT), 0);
    ASSERT_TRUE(run(write(p.stdin_writer, "\n")));
    EXPECT_EQ(wait(p)->code, 6);
}

}  // namespace
}  // namespace wox::exec::testing

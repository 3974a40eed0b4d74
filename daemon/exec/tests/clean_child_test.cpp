// A child starts clean (default signal dispositions, empty signal mask, only
// descriptors 0, 1 and 2), and no launch leaves a zombie or a descriptor
// behind, whether its handle waited or was dropped early.
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "exec_test_support.h"

namespace wox::exec::testing {
namespace {

int open_descriptor_count() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// True when the test process has no child at all, zombie or alive.
bool no_children_left() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

class CleanChild : public ExecFixture, public ::testing::WithParamInterface<Mode> {};

TEST_P(CleanChild, DefaultSignalsAndEmptyMask) {
    // What a daemon typically has: SIGPIPE ignored, some signals blocked.
    struct sigaction old_pipe {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto p = launch_ok(GetParam(), cmd("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    std::string expected = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    EXPECT_EQ(drain_stdout(p), GetParam() == Mode::Pipe ? expected : on_terminal(expected));
    EXPECT_EQ(wait(p)->code, 0);
}

TEST_P(CleanChild, OnlyStandardDescriptorsReachTheChild) {
    // A descriptor opened without close-on-exec, as a library might.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto p = launch_ok(GetParam(), sh("ls -1 /proc/$$/fd"));
    ::close(stray);
    std::string expected = "0\n1\n2\n";
    EXPECT_EQ(drain_stdout(p), GetParam() == Mode::Pipe ? expected : on_terminal(expected));
    EXPECT_EQ(wait(p)->code, 0);
}

TEST_P(CleanChild, StartsWithStandardStreamsEvenWhenTheDaemonHasNone) {
    // The runtime's own descriptors (created on first use) must not take 0-2.
    auto warm = launch_ok(GetParam(), cmd("true"));
    EXPECT_EQ(wait(warm)->code, 0);
    // With 0, 1 and 2 closed, fresh descriptors take those numbers.
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    auto launched = launch(GetParam(), sh("echo to-out; echo to-err >&2; ls -1 /proc/$$/fd"));
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    auto& p = *launched;
    std::string out = drain_stdout(p);
    if (GetParam() == Mode::Pipe) {
        EXPECT_EQ(out, "to-out\n0\n1\n2\n");
        EXPECT_EQ(run(drain(*p.stderr_reader)), "to-err\n");
    } else {
        EXPECT_EQ(out, on_terminal("to-out\nto-err\n0\n1\n2\n"));
    }
    EXPECT_EQ(wait(p)->code, 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, CleanChild, ::testing::Values(Mode::Pipe, Mode::Pty),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

// Hundreds of children on four runtime threads: half are waited for, half are
// dropped at once (some still running, some with unread output). Afterwards
// nothing is left: no child, no zombie, no descriptor.
TEST(ChildStress, NoZombieAndNoDescriptorLeft) {
    asio::io_context ctx;
    ProcessLauncher launcher;
    constexpr int kChildren = 300;

    auto one = [&](int i) -> asio::awaitable<void> {
        Mode mode = i % 2 ? Mode::Pty : Mode::Pipe;
        Command command = i % 3 == 0 ? sh("echo " + std::to_string(i)) : cmd("sleep", {"0.0" + std::to_string(i % 10)});
        // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
        std::optional<Result<LaunchedProcess>> launched;
        if (mode == Mode::Pipe) {
            launched.emplace(co_await launcher.spawn(ctx.get_executor(), command));
        } else {
            launched.emplace(co_await launcher.spawn_pty(ctx.get_executor(), command, {}));
        }
        if (!launched->ok()) {
            ADD_FAILURE() << launched->error().message();
            co_return;
        }
        if (i % 4 < 2) {
            auto status = co_await (*launched)->handle->wait();
            EXPECT_TRUE(status.ok());
        }
        // Dropped here: the others go to the background reaper.
    };

    // Warm up once so that lasting descriptors (the runtime's own, the signal
    // pipe) are there before counting.
    {
        bool done = false;
        asio::co_spawn(ctx, one(0), [&](std::exception_ptr) { done = true; });
        while (!done) ctx.run_one_for(50ms);
    }
    ASSERT_TRUE(no_children_left());
    ctx.restart();
    int before = open_descriptor_count();

    std::atomic<int> finished{0};
    for (int i = 0; i < kChildren; ++i) {
        asio::co_spawn(ctx, one(i), [&](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "task failed";
            ++finished;
        });
    }
    auto deadline = std::chrono::steady_clock::now() + 120s;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(50ms);
        });
    }
    // Background reapers end with their children; wait for both.
    while (std::chrono::steady_clock::now() < deadline && !(finished == kChildren && no_children_left())) {
        ctx.run_one_for(10ms);
    }
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(finished.load(), kChildren);
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace wox::exec::testing

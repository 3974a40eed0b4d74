#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

enum class Input { open_pipe, closed_pipe, dev_null, regular_file };

// One run of the probe program with its standard input and merged output.
class Probe {
public:
    Probe(Input input, std::vector<std::string> args) {
        int out[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string file;
        switch (input) {
            case Input::open_pipe:
            case Input::closed_pipe:
                if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
                posix_spawn_file_actions_adddup2(&actions, in[0], 0);
                break;
            case Input::dev_null:
                posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
                break;
            case Input::regular_file: {
                char name[] = "/tmp/wox-termination-XXXXXX";
                int fd = ::mkstemp(name);
                const char text[] = "some input that is read and ignored\n";
                EXPECT_EQ(::write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
                ::close(fd);
                file = name;
                posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
                break;
            }
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv{const_cast<char*>(WOX_TERMINATION_PROBE)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, WOX_TERMINATION_PROBE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (!file.empty()) ::unlink(file.c_str());
        ::close(out[1]);
        out_ = out[0];
        if (in[0] >= 0) {
            ::close(in[0]);
            stdin_ = in[1];
            if (input == Input::closed_pipe) close_stdin();
        }
        if (rc != 0) throw std::runtime_error("posix_spawn");
    }

    ~Probe() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_stdin();
        ::close(out_);
    }

    void write_stdin(const std::string& text) {
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void interrupt() { ASSERT_EQ(::kill(pid_, SIGINT), 0); }

    // Reads lines until one contains `text`; false at the end of output or
    // the deadline.
    bool expect_line(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            for (; scanned_ < lines_.size(); ++scanned_)
                if (lines_[scanned_].find(text) != std::string::npos) {
                    ++scanned_;
                    return true;
                }
            if (!read_more(deadline)) return false;
        }
    }

    // Everything the program printed until it ended, and its exit status.
    int exit_status() {
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (read_more(deadline)) {
        }
        int status = 0;
        // A program still running at the deadline is ended here, so that the
        // test fails instead of hanging.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int count(const std::string& text) const {
        int n = 0;
        for (auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string output() const {
        std::string all;
        for (auto& l : lines_) all += l + "\n";
        return all + partial_;
    }

private:
    bool read_more(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        partial_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    int stdin_ = -1;
    std::vector<std::string> lines_;
    std::size_t scanned_ = 0;
    std::string partial_;
};

const char kStdinClosed[] = "debug [util::termination] Process stdin is closed, signal daemon to exit";
const char kFirstSignal[] =
    "debug [util::termination] Received termination signal for the first time, will exit gracefully";
const char kSecondSignal[] = "debug [util::termination] Received second termination signal, will exit immediately";
const char kChannelClosed[] = "warning [util::termination] Termination channel is closed, will exit immediately";

struct EndOfInput {
    const char* name;
    Input input;
};

class EndOfInputCase : public ::testing::TestWithParam<EndOfInput> {};

TEST_P(EndOfInputCase, GivesOneRequestAndAGracefulEnd) {
    Probe probe(GetParam().input, {"--exit-after-first"});
    EXPECT_TRUE(probe.expect_line("request 1")) << probe.output();
    EXPECT_EQ(probe.exit_status(), 0) << probe.output();
    EXPECT_EQ(probe.count(kStdinClosed), 1) << probe.output();
    EXPECT_EQ(probe.count("graceful"), 1) << probe.output();
}

INSTANTIATE_TEST_SUITE_P(Termination, EndOfInputCase,
                         ::testing::Values(EndOfInput{"dev_null", Input::dev_null},
                                           EndOfInput{"regular_file", Input::regular_file},
                                           EndOfInput{"closed_pipe", Input::closed_pipe}),
                         [](const auto& info) { return std::string(info.param.name); });

// Input is discarded; its end gives exactly one request: the next one comes
// from SIGINT, and a second SIGINT ends the program with status 1.
TEST(Termination, EndOfInputThenTwoInterrupts) {
    Probe probe(Input::open_pipe, {});
    ASSERT_TRUE(probe.expect_line("ready")) << probe.output();
    std::string data(5000, 'x');
    data.push_back('\n');
    probe.write_stdin(data);
    probe.close_stdin();
    ASSERT_TRUE(probe.expect_line("request 1")) << probe.output();
    probe.interrupt();
    ASSERT_TRUE(probe.expect_line("request 2")) << probe.output();
    probe.interrupt();
    EXPECT_EQ(probe.exit_status(), 1) << probe.output();
    EXPECT_EQ(probe.count(kStdinClosed), 1) << probe.output();
    EXPECT_EQ(probe.count(kFirstSignal), 1) << probe.output();
    EXPECT_EQ(probe.count(kSecondSignal), 1) << probe.output();
    EXPECT_EQ(probe.count("request 3"), 0) << probe.output();
}

TEST(Termination, InterruptGivesOneRequestWhileInputStaysOpen) {
    Probe probe(Input::open_pipe, {"--exit-after-first"});
    ASSERT_TRUE(probe.expect_line("ready")) << probe.output();
    probe.interrupt();
    EXPECT_EQ(probe.exit_status(), 0) << probe.output();
    EXPECT_EQ(probe.count("request 1"), 1) << probe.output();
    EXPECT_EQ(probe.count(kFirstSignal), 1) << probe.output();
    EXPECT_EQ(probe.count(kStdinClosed), 0) << probe.output();
}

TEST(Termination, WithoutTheInputListenerEndOfInputDoesNothing) {
#if defined(__SANITIZE_THREAD__)
    // Without the input listener every thread of the probe is idle, and
    // ThreadSanitizer, which defers asynchronous signals to its own
    // interception points, can keep the interrupt for ever.
    GTEST_SKIP() << "signal delivery to an idle process is unreliable under ThreadSanitizer";
#endif
    Probe probe(Input::dev_null, {"--no-stdin", "--exit-after-first"});
    ASSERT_TRUE(probe.expect_line("ready")) << probe.output();
    probe.interrupt();
    EXPECT_EQ(probe.exit_status(), 0) << probe.output();
    EXPECT_EQ(probe.count(kFirstSignal), 1) << probe.output();
    EXPECT_EQ(probe.count(kStdinClosed), 0) << probe.output();
}

TEST(Termination, InterruptAfterTheReceiverIsGoneExitsWithStatusOne) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers asynchronous signals to its own interception
    // points; with every thread of the probe idle it can keep this one for ever.
    GTEST_SKIP() << "signal delivery to an idle process is unreliable under ThreadSanitizer";
#endif
    Probe probe(Input::closed_pipe, {"--drop-after-first"});
    ASSERT_TRUE(probe.expect_line("dropped")) << probe.output();
    probe.interrupt();
    EXPECT_EQ(probe.exit_status(), 1) << probe.output();
    EXPECT_EQ(probe.count(kChannelClosed), 1) << probe.output();
    EXPECT_EQ(probe.count(kFirstSignal), 0) << probe.output();
}

}  // namespace

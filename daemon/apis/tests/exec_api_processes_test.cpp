// The process service's machine-facing answers, against real children of the
// test: the kill checks and their order, the state names, the flat list of
// descendants, and a process whose paths are not UTF-8.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "apis/exec_api_processes.h"

namespace wox::apis {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A child of the test running /bin/sh -c script (in dir when given), in a
// process group of its own; the group is killed and the child reaped at the
// end of the scope.
class Child {
public:
    explicit Child(const char* script, const char* dir = nullptr) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (dir && ::chdir(dir) != 0) ::_exit(126);
            ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Child() {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

std::optional<RemoteProcess> find(const std::vector<RemoteProcess>& list, std::int32_t pid) {
    for (const auto& p : list)
        if (p.pid == pid) return p;
    return std::nullopt;
}

// A pid that no process holds right now.
std::int32_t free_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(ExecApiProcesses, KillChecksThePidBeforeTheSignal) {
    Child sleeper("exec sleep 100");
    const std::int32_t missing = free_pid();
    struct Case {
        std::int32_t pid;
        std::uint32_t signal;
        std::string error;
    };
    const Case cases[] = {
        {missing, 15, fmt::format("No process with pid {} found", missing)},
        {missing, 16, fmt::format("No process with pid {} found", missing)},
        {missing, 0, fmt::format("No process with pid {} found", missing)},
        {sleeper.pid(), 0, "unsupported signal 0"},
        {sleeper.pid(), 16, "unsupported signal 16"},
        {sleeper.pid(), 32, "unsupported signal 32"},
        {sleeper.pid(), 64, "unsupported signal 64"},
        {sleeper.pid(), 4294967295u, "unsupported signal 4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("pid {} signal {}", c.pid, c.signal));
        auto r = kill_process(c.pid, c.signal);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().cause(), nullptr);
    }
    // Nothing above reached the sleeper.
    EXPECT_EQ(::waitpid(sleeper.pid(), nullptr, WNOHANG), 0);
}

TEST(ExecApiProcesses, SupportedSignalsAreOneToThirtyOneWithoutSixteen) {
    for (std::uint32_t s = 0; s < 70; ++s) EXPECT_EQ(kill_signal_supported(s), s >= 1 && s <= 31 && s != 16) << s;
}

TEST(ExecApiProcesses, KillSendsThatVerySignalToThePid) {
    for (int signo : {SIGTERM, SIGUSR1, SIGKILL, SIGHUP}) {
        SCOPED_TRACE(signo);
        Child sleeper("exec sleep 100");
        auto r = kill_process(sleeper.pid(), static_cast<std::uint32_t>(signo));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(*r);
        const int status = sleeper.wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signo);
    }
}

TEST(ExecApiProcesses, KillAnswersFalseWhenTheSystemRefuses) {
    // Asked by an unprivileged process, init refuses every signal.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto r = kill_process(1, SIGCHLD);
        ::_exit(!r.ok() ? 2 : *r ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExecApiProcesses, StatesMapOneToOneOntoTheServiceNames) {
    const std::pair<char, const char*> cases[] = {
        {'R', "Run"},      {'S', "Sleep"},  {'D', "Idle"},   {'T', "Stop"},    {'t', "Tracing"}, {'Z', "Zombie"},
        {'X', "Dead"},     {'x', "Dead"},   {'K', "Wakekill"}, {'W', "Waking"}, {'P', "Parked"}, {'I', "Unknown"},
        {'?', "Unknown"},
    };
    for (auto [letter, name] : cases) {
        SCOPED_TRACE(letter);
        Json out = process_status(exec::state_from_letter(letter));
        EXPECT_EQ(out.dump(), fmt::format(R"({{"type":"{}"}})", name));
    }
}

TEST(ExecApiProcesses, ProcessInfoListsEveryDescendantFlat) {
    // sh -> (sh -> sleep) and sleep: children and grandchildren.
    Child shell("sleep 100 | (sleep 101; true) & wait");
    std::optional<RemoteProcess> info;
    ASSERT_TRUE(eventually([&] {
        info = process_info(shell.pid());
        if (!info || !info->children) return false;
        int sleeps = 0;
        for (const auto& c : *info->children)
            if (c.name == "sleep") ++sleeps;
        return sleeps == 2;
    }));
    EXPECT_EQ(info->pid, shell.pid());
    EXPECT_EQ(info->parent, ::getpid());
    for (const auto& c : *info->children) {
        EXPECT_FALSE(c.children.has_value()) << c.pid;
        EXPECT_NE(c.pid, shell.pid());
    }
    Json written = *info;
    EXPECT_TRUE(written["children"].is_array());
    EXPECT_TRUE(written["children"][0]["children"].is_null());
    // A grandchild's parent is one of the listed children, not the shell.
    bool grandchild = false;
    for (const auto& c : *info->children)
        if (c.parent != shell.pid()) grandchild = grandchild || find(*info->children, *c.parent).has_value();
    EXPECT_TRUE(grandchild);
}

TEST(ExecApiProcesses, ProcessInfoOfALeafHasAnEmptyListAndOfAMissingPidNone) {
    Child sleeper("exec sleep 100");
    // Right after its exec the sleeper may still be running, and its command
    // line may still be empty under its new name: the wait is for the very
    // answer checked below.
    std::optional<RemoteProcess> info;
    ASSERT_TRUE(eventually([&] {
        info = process_info(sleeper.pid());
        return info && info->name == "sleep" && info->status == ProcessStatus::Sleep &&
               info->cmd == std::vector<std::string>{"sleep", "100"};
    }));
    Json written = *info;
    EXPECT_EQ(written["children"].dump(), "[]");
    EXPECT_EQ(written["status"].dump(), R"({"type":"Sleep"})");
    EXPECT_EQ(written["cmd"].dump(), R"(["sleep","100"])");
    EXPECT_EQ(process_info(free_pid()), std::nullopt);
}

TEST(ExecApiProcesses, ProcessListHoldsUsWithChildrenNull) {
    Child sleeper("exec sleep 100");
    ASSERT_TRUE(eventually([&] {
        auto p = find(process_list(), sleeper.pid());
        return p && p->name == "sleep";
    }));
    auto list = process_list();
    auto self = find(list, ::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(self->cwd, std::filesystem::current_path().string());
    for (const auto& p : list) EXPECT_FALSE(p.children.has_value()) << p.pid;
    Json written = list;
    for (const auto& p : written) ASSERT_TRUE(p["children"].is_null());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
}

// A working directory that is not UTF-8 must not cost the client the whole
// table: the path is written with replacement characters.
TEST(ExecApiProcesses, APathThatIsNotUtf8DoesNotFailTheTable) {
    const std::string dir = fmt::format("{}/execapi-\xff\xfe-{}", std::filesystem::temp_directory_path().string(),
                                        ::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    {
        Child sleeper("exec sleep 100", dir.c_str());
        ASSERT_TRUE(eventually([&] {
            auto p = find(process_list(), sleeper.pid());
            return p && p->name == "sleep";
        }));
        auto list = process_list();
        std::string text;
        ASSERT_NO_THROW(text = Json(list).dump());
        auto p = find(list, sleeper.pid());
        ASSERT_TRUE(p);
        EXPECT_NE(p->cwd.find("execapi-\xEF\xBF\xBD\xEF\xBF\xBD-"), std::string::npos) << p->cwd;
        auto info = process_info(sleeper.pid());
        ASSERT_TRUE(info);
        ASSERT_NO_THROW(text = Json(*info).dump());
    }
    ::rmdir(dir.c_str());
}

TEST(ExecApiProcesses, EnvironmentAndPlatform) {
    ::setenv("EXECAPI_TEST_VAR", "a=b c", 1);
    auto env = daemon_environment();
    EXPECT_EQ(env.environment.at("EXECAPI_TEST_VAR"), "a=b c");
    EXPECT_EQ(env.environment.at("PATH"), std::getenv("PATH"));
    Json written = env;
    EXPECT_EQ(written["os"], "linux");
    EXPECT_EQ(written["environment"]["EXECAPI_TEST_VAR"], "a=b c");
    ::unsetenv("EXECAPI_TEST_VAR");
    EXPECT_EQ(Json(build_platform()).dump(), R"({"arch":"x86_64","os":"linux"})");
}

}  // namespace
}  // namespace wox::apis

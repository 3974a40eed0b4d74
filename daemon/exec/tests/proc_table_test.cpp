// The /proc reader: our own process, a child and its descendants, the state
// letters, and the descendant search over a snapshot.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "exec/proc_table.h"
#include "exec_test_support.h"

namespace wox::exec::testing {
namespace {

TEST(ProcessState, LettersMapOneToOne) {
    const std::pair<char, const char*> cases[] = {
        {'R', "Run"},      {'S', "Sleep"},  {'D', "Idle"},   {'T', "Stop"},    {'t', "Tracing"}, {'Z', "Zombie"},
        {'X', "Dead"},     {'x', "Dead"},   {'K', "Wakekill"}, {'W', "Waking"}, {'P', "Parked"}, {'I', "Unknown"},
        {'?', "Unknown"},
    };
    for (auto [letter, name] : cases) {
        SCOPED_TRACE(letter);
        EXPECT_EQ(state_name(state_from_letter(letter)), name);
    }
    // The service's own order of the names.
    EXPECT_EQ(static_cast<int>(ProcessState::Idle), 0);
    EXPECT_EQ(static_cast<int>(ProcessState::Unknown), 5);
    EXPECT_EQ(static_cast<int>(ProcessState::Parked), 10);
}

std::string cwd() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

std::string own_exe() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

TEST(ProcTable, OwnProcess) {
    ::setenv("WOX_PROC_TABLE_MARK", "present", 1);
    auto info = read_process_info(::getpid());
    ASSERT_TRUE(info.has_value());
    const auto& me = info->process;
    EXPECT_EQ(me.pid, ::getpid());
    EXPECT_EQ(me.parent, ::getppid());
    EXPECT_EQ(me.name, "test_daemon_exe");  // the kernel keeps 15 characters
    EXPECT_EQ(me.exe, own_exe());
    EXPECT_EQ(me.cwd, cwd());
    ASSERT_FALSE(me.cmd.empty());
    EXPECT_NE(me.cmd[0].find("test_daemon_exec"), std::string::npos);
    EXPECT_EQ(me.status, ProcessState::Run);  // reading its own stat, it runs
    // The environment the process started with (later changes are its own).
    EXPECT_FALSE(me.environ.empty());
    EXPECT_TRUE(info->descendants.empty());

    auto table = read_process_table();
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
    auto self = std::find_if(table.begin(), table.end(), [](const ProcessEntry& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, table.end());
    auto init = std::find_if(table.begin(), table.end(), [](const ProcessEntry& p) { return p.pid == 1; });
    ASSERT_NE(init, table.end());
    EXPECT_EQ(init->parent, std::nullopt);
}

TEST(ProcTable, NoSuchProcess) { EXPECT_FALSE(read_process_info(INT32_MAX).has_value()); }

class ProcTableChildren : public ExecFixture {};

// A shell with two children: they are its descendants, and ours after it.
TEST_F(ProcTableChildren, ChildrenAndGrandchildrenInOneFlatList) {
    auto p = launch_ok(Mode::Pipe, cmd("sh", {"-c", "sleep 30 & sleep 30 & echo started; wait"},
                                       EnvironmentOpts::merge({{"WOX_CHILD", "1"}}), "/usr"));
    EXPECT_EQ(run(read_until(p.stdout_reader, "started\n")), "started\n");
    // Both sleeps are forked before the echo; wait until they have exec'd.
    // Right after the exec the new name can show while the command line is
    // still empty, so the wait is for every field read below.
    const std::vector<std::string> sleep_cmd{"sleep", "30"};
    std::optional<ProcessInfo> shell;
    ASSERT_TRUE(drive([&] {
        shell = read_process_info(p.pid);
        return shell && shell->descendants.size() == 2 &&
               std::all_of(shell->descendants.begin(), shell->descendants.end(), [&](const ProcessEntry& d) {
                   return d.name == "sleep" && d.cmd == sleep_cmd && d.exe == "/usr/bin/sleep";
               });
    })) << (shell ? shell->descendants.size() : 0) << " descendants";
    EXPECT_EQ(shell->process.name, "sh");
    EXPECT_EQ(shell->process.parent, ::getpid());
    EXPECT_EQ(shell->process.cwd, "/usr");
    EXPECT_EQ(shell->process.cmd, (std::vector<std::string>{"sh", "-c", "sleep 30 & sleep 30 & echo started; wait"}));
    EXPECT_NE(std::find(shell->process.environ.begin(), shell->process.environ.end(), "WOX_CHILD=1"),
              shell->process.environ.end());
    for (const auto& d : shell->descendants) {
        EXPECT_EQ(d.parent, p.pid);
    }

    auto mine = read_process_info(::getpid());
    ASSERT_TRUE(mine.has_value());
    ASSERT_GE(mine->descendants.size(), 3u);
    EXPECT_EQ(mine->descendants[0].pid, p.pid);  // the shell first, then its children

    for (const auto& d : shell->descendants) ::kill(d.pid, SIGKILL);
    EXPECT_EQ(wait(p)->code, 0);  // wait returns once its children are gone
}

// Arguments, environment and working directory that are not UTF-8 come out
// with replacement characters instead of failing the snapshot.
TEST_F(ProcTableChildren, TextsThatAreNotUtf8AreDecodedLossily) {
    const std::string dir = "/tmp/wox-exec-\xff-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto p = launch_ok(Mode::Pipe, cmd("sh", {"-c", "echo up; read x; true", "arg-\xfe"},
                                       EnvironmentOpts::replace({{"BAD", "v\xff"}}), dir));
    EXPECT_EQ(run(read_until(p.stdout_reader, "up\n")), "up\n");
    auto info = read_process_info(p.pid);
    ::rmdir(dir.c_str());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->process.cmd, (std::vector<std::string>{"sh", "-c", "echo up; read x; true", "arg-\uFFFD"}));
    EXPECT_EQ(info->process.environ, std::vector<std::string>{"BAD=v\uFFFD"});
    EXPECT_EQ(info->process.cwd, "/tmp/wox-exec-\uFFFD-" + std::to_string(::getpid()));
    auto table = read_process_table();
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == p.pid; }));
    p.stdin_writer.close();
    EXPECT_EQ(wait(p)->code, 0);
}

TEST(DescendantSearch, PassesUntilNothingIsAdded) {
    auto entry = [](std::int32_t pid, std::optional<std::int32_t> parent) {
        ProcessEntry e;
        e.pid = pid;
        e.parent = parent;
        return e;
    };
    // Grandchild 5 stands before its parent 20: found in the second pass.
    std::vector<ProcessEntry> snapshot = {entry(1, std::nullopt), entry(5, 20), entry(10, 1), entry(20, 10),
                                          entry(30, 10), entry(40, 1), entry(50, 30)};
    std::vector<std::int32_t> found;
    for (const auto& d : descendants_of(snapshot, 10)) found.push_back(d.pid);
    EXPECT_EQ(found, (std::vector<std::int32_t>{20, 30, 50, 5}));
    EXPECT_TRUE(descendants_of(snapshot, 50).empty());
    EXPECT_EQ(descendants_of(snapshot, 1).size(), 6u);
}

}  // namespace
}  // namespace wox::exec::testing

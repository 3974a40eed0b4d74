// Launches through pipes and on a pseudo-terminal, driven by one table of
// commands with what each mode must show: output, exit code or launch error.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "exec_test_support.h"

namespace wox::exec::testing {
namespace {

struct LaunchCase {
    const char* name;
    Command command;
    PtyOptions pty;
    std::string input;  // written to stdin, which is then closed
    // Pipe mode: output and exit code, or the launch error and its cause.
    std::optional<std::string> pipe_output;
    std::optional<int> pipe_code;
    std::string pipe_error;
    std::string pipe_cause;
    // Terminal mode: everything read from the terminal, and the exit code.
    std::optional<std::string> pty_output;
    std::optional<int> pty_code;
};

constexpr const char* kMark = "WOX_EXEC_TEST_MARK";

// An executable file without an interpreter line: run by the shell.
std::string script_path() { return "/tmp/wox-exec-test-script-" + std::to_string(::getpid()); }
// A file without any execute permission.
std::string plain_file_path() { return script_path() + ".plain"; }

std::vector<LaunchCase> launch_cases() {
    using E = EnvironmentOpts;
    const std::string env_probe = "echo \"[$A][$WOX_EXEC_TEST_MARK]\"";
    return {
        {"echo", cmd("echo", {"hi"}), {}, "", "hi\n", 0, "", "", "hi\r\n", 0},
        {"exit_code_3", sh("exit 3"), {}, "", "", 3, "", "", "", 3},
        {"window_size_from_start", cmd("stty", {"size"}), {30, 100, true}, "", std::nullopt, std::nullopt, "", "",
         "30 100\r\n", 0},
        {"missing_program_with_slash", cmd("/nonexistent/wox-prog"), {}, "", std::nullopt, std::nullopt,
         "Failed to execute \"/nonexistent/wox-prog\" (cwd None, arguments [], env Inherit)",
         "No such file or directory (os error 2)",
         "Failed to execute execvp for Ok(\"/nonexistent/wox-prog\"): ENOENT\r\n", 127},
        {"missing_program_on_path", cmd("wox-no-such-program", {"-x"}), {}, "", std::nullopt, std::nullopt,
         "Failed to execute \"wox-no-such-program\" (cwd None, arguments [\"-x\"], env Inherit)",
         "No such file or directory (os error 2)",
         "Failed to execute execvp for Ok(\"wox-no-such-program\"): ENOENT\r\n", 127},
        {"not_executable", cmd(plain_file_path()), {}, "", std::nullopt, std::nullopt,
         "Failed to execute \"" + plain_file_path() + "\" (cwd None, arguments [], env Inherit)",
         "Permission denied (os error 13)",
         "Failed to execute execvp for Ok(\"" + plain_file_path() + "\"): EACCES\r\n", 127},
        {"missing_working_directory", cmd("pwd", {}, E::inherit(), "/nonexistent/wox-dir"), {}, "", std::nullopt,
         std::nullopt,
         "Failed to execute \"pwd\" (cwd Some(\"/nonexistent/wox-dir\"), arguments [], env Inherit)",
         "No such file or directory (os error 2)",
         "Failed to change current dir to [/nonexistent/wox-dir]: ENOENT\r\n", 127},
        {"working_directory_not_a_directory", cmd("pwd", {}, E::inherit(), plain_file_path()), {}, "", std::nullopt,
         std::nullopt, "Failed to execute \"pwd\" (cwd Some(\"" + plain_file_path() + "\"), arguments [], env Inherit)",
         "Not a directory (os error 20)",
         "Failed to change current dir to [" + plain_file_path() + "]: ENOTDIR\r\n", 127},
        {"working_directory_too_long", cmd("pwd", {}, E::inherit(), "/" + std::string(4095, 'a')), {}, "",
         std::nullopt, std::nullopt, "", "File name too long (os error 36)",
         "Failed to change current dir to [/" + std::string(4095, 'a') + "]: ENAMETOOLONG\r\n", 127},
        {"working_directory", cmd("pwd", {}, E::inherit(), "/usr"), {}, "", "/usr\n", 0, "", "", "/usr\r\n", 0},
        {"env_clear", sh(env_probe, E::clear()), {}, "", "[][]\n", 0, "", "", "[][]\r\n", 0},
        {"env_clear_is_empty", cmd("env", {}, E::clear()), {}, "", "", 0, "", "", "", 0},
        {"env_inherit", sh(env_probe, E::inherit()), {}, "", "[][mark]\n", 0, "", "", "[][mark]\r\n", 0},
        {"env_replace", sh(env_probe, E::replace({{"A", "1"}})), {}, "", "[1][]\n", 0, "", "", "[1][]\r\n", 0},
        {"env_replace_is_exact", cmd("env", {}, E::replace({{"A", "1"}, {"B", "x y"}})), {}, "", "A=1\nB=x y\n", 0,
         "", "", "A=1\r\nB=x y\r\n", 0},
        {"env_replace_empty_is_clear", cmd("env", {}, E::replace({})), {}, "", "", 0, "", "", "", 0},
        {"env_merge", sh(env_probe, E::merge({{"A", "1"}})), {}, "", "[1][mark]\n", 0, "", "", "[1][mark]\r\n", 0},
        {"env_merge_replaces_same_name", sh(env_probe, E::merge({{kMark, "over"}})), {}, "", "[][over]\n", 0, "",
         "", "[][over]\r\n", 0},
        {"env_merge_empty_is_inherit", sh(env_probe, E::merge({})), {}, "", "[][mark]\n", 0, "", "", "[][mark]\r\n",
         0},
        {"env_path_from_replaced_environment", cmd("wox-helper", {}, E::replace({{"PATH", "/nonexistent:/bin"}})),
         {}, "", std::nullopt, std::nullopt,
         "Failed to execute \"wox-helper\" (cwd None, arguments [], env Replace { value: {\"PATH\": "
         "\"/nonexistent:/bin\"} })",
         "No such file or directory (os error 2)", "Failed to execute execvp for Ok(\"wox-helper\"): ENOENT\r\n", 127},
        {"env_invalid_name_ends_terminal_child", cmd("true", {}, E::merge({{"A=B", "1"}})), {}, "", "", 0, "", "",
         "", 127},
        {"echo_on", sh("read line; echo \"got $line\""), {24, 80, true}, "abc\n", "got abc\n", 0, "", "",
         "abc\r\ngot abc\r\n", 0},
        {"echo_off", sh("read line; echo \"got $line\""), {24, 80, false}, "abc\n", "got abc\n", 0, "", "",
         "got abc\r\n", 0},
        {"script_without_interpreter_line", cmd(script_path(), {"one", "two"}), {}, "", "from-script one two\n", 0,
         "", "", "from-script one two\r\n", 0},
    };
}

class LaunchTable : public ExecFixture {
protected:
    static void SetUpTestSuite() {
        ::setenv(kMark, "mark", 1);
        FILE* f = std::fopen(script_path().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("echo from-script \"$@\"\n", f);
        std::fclose(f);
        ::chmod(script_path().c_str(), 0755);
        f = std::fopen(plain_file_path().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ::chmod(plain_file_path().c_str(), 0644);
    }
    static void TearDownTestSuite() {
        std::remove(script_path().c_str());
        std::remove(plain_file_path().c_str());
    }
};

TEST_F(LaunchTable, EveryCaseInBothModes) {
    for (const auto& c : launch_cases()) {
        for (Mode mode : {Mode::Pipe, Mode::Pty}) {
            SCOPED_TRACE(std::string(c.name) + " / " + mode_name(mode));
            bool pipe = mode == Mode::Pipe;
            if (pipe && !c.pipe_output && c.pipe_error.empty() && c.pipe_cause.empty()) continue;
            auto launched = launch(mode, c.command, c.pty);
            if (pipe && !c.pipe_cause.empty()) {
                ASSERT_FALSE(launched.ok());
                if (!c.pipe_error.empty()) {
                    EXPECT_EQ(launched.error().message(), c.pipe_error);
                }
                EXPECT_EQ(launched.error().causes(), std::vector<std::string>{c.pipe_cause});
                continue;
            }
            ASSERT_TRUE(launched.ok()) << launched.error().message();
            auto& p = *launched;
            EXPECT_GT(p.pid, 0);
            EXPECT_EQ(p.stderr_reader.has_value(), pipe);
            EXPECT_EQ(p.resizer.has_value(), !pipe);
            if (!c.input.empty()) {
                EXPECT_TRUE(run(write(p.stdin_writer, c.input)));
            }
            if (pipe) p.stdin_writer.close();
            std::string output = drain_stdout(p);
            auto status = wait(p);
            ASSERT_TRUE(status.ok()) << status.error().message();
            EXPECT_EQ(output, pipe ? *c.pipe_output : *c.pty_output);
            EXPECT_EQ(status->code, pipe ? c.pipe_code : c.pty_code);
        }
    }
}

TEST_F(LaunchTable, PipedChildKeepsStderrApart) {
    auto p = launch_ok(Mode::Pipe, sh("echo out; echo err >&2; exit 5"));
    EXPECT_EQ(drain_stdout(p), "out\n");
    EXPECT_EQ(run(drain(*p.stderr_reader)), "err\n");
    EXPECT_EQ(wait(p)->code, 5);
}

TEST_F(LaunchTable, TerminalChildWritesEverythingToOneStream) {
    auto p = launch_ok(Mode::Pty, sh("echo out; echo err >&2"));
    EXPECT_EQ(drain_stdout(p), "out\r\nerr\r\n");
    EXPECT_EQ(wait(p)->code, 0);
}

// NUL bytes cannot reach a C string: piped launches fail as a launch of the
// command, terminal launches name the text that holds it.
TEST_F(LaunchTable, NulBytesFailTheLaunch) {
    struct NulCase {
        Command command;
        std::string pipe_message;
        std::string pty_message;
        std::string pty_cause;
    };
    const std::string nul("a\0b", 3);
    std::vector<NulCase> cases = {
        {cmd(nul), "Failed to execute \"a\\0b\" (cwd None, arguments [], env Inherit)",
         "Program path string cannot contain 0 byte", "nul byte found in provided data at position: 1"},
        {cmd("echo", {"x", nul}), "Failed to execute \"echo\" (cwd None, arguments [\"x\", \"a\\0b\"], env Inherit)",
         "Argument string cannot contain 0 byte", "nul byte found in provided data at position: 1"},
        {cmd("echo", {}, EnvironmentOpts::merge({{"K", nul}})),
         "Failed to execute \"echo\" (cwd None, arguments [], env Merge { value: {\"K\": \"a\\0b\"} })",
         "Env string cannot contain 0 byte", "nul byte found in provided data at position: 1"},
        {cmd("echo", {}, EnvironmentOpts::replace({{nul, "v"}})),
         "Failed to execute \"echo\" (cwd None, arguments [], env Replace { value: {\"a\\0b\": \"v\"} })",
         "Env string cannot contain 0 byte", "nul byte found in provided data at position: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pipe_message);
        auto piped = launch(Mode::Pipe, c.command);
        ASSERT_FALSE(piped.ok());
        EXPECT_EQ(piped.error().message(), c.pipe_message);
        EXPECT_EQ(piped.error().causes(), std::vector<std::string>{"Invalid argument (os error 22)"});
        auto pty = launch(Mode::Pty, c.command);
        ASSERT_FALSE(pty.ok());
        EXPECT_EQ(pty.error().message(), c.pty_message);
        EXPECT_EQ(pty.error().causes(), std::vector<std::string>{c.pty_cause});
    }
}

TEST_F(LaunchTable, NulInWorkingDirectory) {
    const std::string dir("/tmp\0x", 6);
    auto piped = launch(Mode::Pipe, cmd("pwd", {}, EnvironmentOpts::inherit(), dir));
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(piped.error().causes(), std::vector<std::string>{"Invalid argument (os error 22)"});
    auto p = launch_ok(Mode::Pty, cmd("pwd", {}, EnvironmentOpts::inherit(), dir));
    EXPECT_EQ(drain_stdout(p), "Failed to change current dir to [/tmp\0x]: EINVAL\r\n"s);
    EXPECT_EQ(wait(p)->code, 127);
}

TEST_F(LaunchTable, ProgramNameThatIsNotUtf8) {
    auto p = launch_ok(Mode::Pty, cmd("/nonexistent/\xff"));
    EXPECT_EQ(drain_stdout(p),
              "Failed to execute execvp for Err(Utf8Error { valid_up_to: 13, error_len: Some(1) }): ENOENT\r\n");
    EXPECT_EQ(wait(p)->code, 127);
}

// More than a pipe holds, written while the child echoes it back.
TEST_F(LaunchTable, LargeInputReachesTheChildWhole) {
    auto p = launch_ok(Mode::Pipe, cmd("cat"));
    std::string data;
    for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + ",";
    bool written = false;
    std::string echoed;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        written = co_await write(p.stdin_writer, data);
        p.stdin_writer.close();
    }, asio::detached);
    echoed = drain_stdout(p);
    EXPECT_TRUE(written);
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
    EXPECT_EQ(wait(p)->code, 0);
}

// Writing to a child that is gone is an error for the writer, not a SIGPIPE
// for the daemon, whatever the daemon's disposition of SIGPIPE.
TEST_F(LaunchTable, WriteAfterTheChildEndedFailsQuietly) {
    auto p = launch_ok(Mode::Pipe, cmd("true"));
    EXPECT_EQ(wait(p)->code, 0);
    auto result = run([&]() -> asio::awaitable<Result<void>> {
        co_return co_await p.stdin_writer.write_all(std::string(100000, 'x'));
    }());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Broken pipe (os error 32)");
}

TEST_F(LaunchTable, ClosedStreamEndsReportBadDescriptor) {
    auto p = launch_ok(Mode::Pipe, cmd("true"));
    p.stdin_writer.close();
    p.stdout_reader.close();
    auto written = run([&]() -> asio::awaitable<Result<void>> { co_return co_await p.stdin_writer.write_all("x"); }());
    EXPECT_EQ(written.error().os_error(), EBADF);
    char buffer[8];
    auto read = run(p.stdout_reader.read(buffer));
    EXPECT_EQ(read.error().os_error(), EBADF);
    EXPECT_EQ(wait(p)->code, 0);
}

}  // namespace
}  // namespace wox::exec::testing

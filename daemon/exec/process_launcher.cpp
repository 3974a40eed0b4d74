#include "exec/process_launcher.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/child_setup.h"
#include "logging/log.h"
#include "util/utf8.h"
#include "util/fd.h"

extern char** environ;

namespace asio = boost::asio;

namespace wox::exec {
namespace {

constexpr const char* kExecutor = "exec::executor";
constexpr const char* kUnix = "exec::unix";

using Fd = util::UniqueFd;

// Moves fd to a number of 3 or more (close-on-exec), so the child's dup2
// onto 0, 1 and 2 never overwrites another of its descriptors.
Result<void> lift_above_stdio(Fd& fd) {
    if (fd.get() >= 3) return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::sys(errno);
    fd.reset(moved);
    return {};
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::sys(errno);
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    if (auto r = lift_above_stdio(pipe.read); !r) return std::move(r).error();
    if (auto r = lift_above_stdio(pipe.write); !r) return std::move(r).error();
    return pipe;
}

std::optional<std::size_t> nul_position(std::string_view text) {
    auto at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

Error nul_error(std::string message, std::size_t position) {
    return Error("nul byte found in provided data at position: " + std::to_string(position)).context(std::move(message));
}

std::vector<std::string> argument_vector(const Command& command) {
    std::vector<std::string> argv;
    argv.reserve(command.arguments.size() + 1);
    argv.push_back(command.program);
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    return argv;
}

bool holds_nul(const Command& command, const std::vector<std::string>& env) {
    auto has = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (has(command.program)) return true;
    for (const auto& a : command.arguments)
        if (has(a)) return true;
    for (const auto& e : env)
        if (has(e)) return true;
    return command.current_dir && has(*command.current_dir);
}

// Waits, without blocking, until the child has run its program (the error
// pipe ends empty) or has failed (it sends its errno). 0 on success.
asio::awaitable<int> await_exec(asio::any_io_executor executor, Fd error_read) {
    asio::posix::stream_descriptor pipe(executor, error_read.release());
    int err = 0;
    std::size_t got = 0;
    char* out = reinterpret_cast<char*>(&err);
    while (got < sizeof err) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(out + got, sizeof err - got),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) break;
        if (ec) co_return ec.value();
        got += n;
    }
    if (got == 0) co_return 0;
    co_return got == sizeof err ? err : EIO;
}

}  // namespace

asio::awaitable<Result<LaunchedProcess>> ProcessLauncher::spawn(asio::any_io_executor executor,
                                                                Command command) const {
    LOG_TRACE(kExecutor, "Spawn {}", debug_form(command));
    const std::string text = command_text(command);
    auto fail = [&](Error cause) { return std::move(cause).context("Failed to execute " + text); };

    std::vector<std::string> env = child_environment(command.env);
    if (holds_nul(command, env)) co_return fail(Error::sys(EINVAL));

    auto in = make_pipe();
    if (!in) co_return fail(std::move(in).error());
    auto out = make_pipe();
    if (!out) co_return fail(std::move(out).error());
    auto err = make_pipe();
    if (!err) co_return fail(std::move(err).error());
    auto report = make_pipe();
    if (!report) co_return fail(std::move(report).error());

    std::optional<ChildSetup> setup;
    setup.emplace(command.program, argument_vector(command), std::move(env), command.current_dir);
    pid_t pid = setup->fork_piped(in->read.get(), out->write.get(), err->write.get(), report->write.get());
    if (pid < 0) co_return fail(Error::sys(errno));

    // From here on the handle reaps the child whatever becomes of this launch.
    auto handle = std::make_unique<PipedChildHandle>(executor, pid);
    in->read.reset();
    out->write.reset();
    err->write.reset();
    report->write.reset();
    setup.reset();

    if (int exec_error = co_await await_exec(executor, std::move(report->read)); exec_error != 0) {
        (void)co_await handle->wait();
        co_return fail(Error::sys(exec_error));
    }
    LOG_TRACE(kExecutor, "Spawned pid {} for {}", pid, util::lossy_utf8(command.program));

    LaunchedProcess launched;
    launched.pid = pid;
    launched.stdin_writer = ChildInput(executor, in->write.release());
    launched.stdout_reader = ChildOutput(executor, out->read.release(), false);
    launched.stderr_reader.emplace(executor, err->read.release(), false);
    launched.handle = std::move(handle);
    co_return std::move(launched);
}

asio::awaitable<Result<LaunchedProcess>> ProcessLauncher::spawn_pty(asio::any_io_executor executor,
                                                                    Command command, PtyOptions pty) const {
    LOG_TRACE(kExecutor, "spawn_pty command={}, pty={}", debug_form(command), debug_form(pty));
    using Kind = EnvironmentOpts::Kind;

    // Everything the child needs, checked in the order the child would use it.
    if (auto at = nul_position(command.program)) co_return nul_error("Program path string cannot contain 0 byte", *at);
    for (const auto& arg : command.arguments) {
        if (auto at = nul_position(arg)) co_return nul_error("Argument string cannot contain 0 byte", *at);
    }
    std::optional<std::string> unsetenv_failure;
    if (command.env.kind == Kind::Clear || command.env.kind == Kind::Replace) {
        // Names from the environment that the system would refuse to remove.
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
            std::string_view name = entry.substr(0, eq);
            if (name.empty() || name.find('=') != std::string_view::npos) {
                unsetenv_failure = "Error on unsetenv: " + Error::sys(EINVAL).message() + "\n";
                break;
            }
        }
    }
    bool setenv_fails = false;
    if (command.env.kind == Kind::Replace || command.env.kind == Kind::Merge) {
        for (const auto& [name, value] : command.env.value) {
            if (auto at = nul_position(name)) co_return nul_error("Env string cannot contain 0 byte", *at);
            if (auto at = nul_position(value)) co_return nul_error("Env string cannot contain 0 byte", *at);
            if (name.empty() || name.find('=') != std::string::npos) setenv_fails = true;
        }
    }

    // The pseudo-terminal, its size and echo are set before the fork, so the
    // child sees them from its first instant and nothing can fail after it.
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) co_return Error::sys(errno);
    if (auto r = lift_above_stdio(master); !r) co_return std::move(r).error();
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) co_return Error::sys(errno);
    Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
        char name[128];
        if (::ptsname_r(master.get(), name, sizeof name) != 0) co_return Error::sys(errno);
        slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave.get() < 0) co_return Error::sys(errno);
    }
    if (auto r = lift_above_stdio(slave); !r) co_return std::move(r).error();
    winsize size{};
    size.ws_row = pty.rows;
    size.ws_col = pty.cols;
    if (::ioctl(slave.get(), TIOCSWINSZ, &size) != 0) co_return Error::sys(errno);
    if (!pty.echo) {
        termios settings{};
        if (::tcgetattr(master.get(), &settings) != 0) co_return Error::sys(errno);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        if (::tcsetattr(master.get(), TCSANOW, &settings) != 0) co_return Error::sys(errno);
    }
    Fd input(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
    if (input.get() < 0) co_return Error::sys(errno);

    std::optional<ChildSetup> setup;
    setup.emplace(command.program, argument_vector(command), child_environment(command.env), command.current_dir);
    setup->set_terminal_texts(std::move(unsetenv_failure), setenv_fails);
    pid_t pid = setup->fork_terminal(slave.get());
    if (pid < 0) co_return Error::sys(errno);
    slave.reset();
    setup.reset();
    LOG_TRACE(kUnix, "{} Forked successfully, child pid is {}", util::lossy_utf8(command.program), pid);

    LaunchedProcess launched;
    launched.pid = pid;
    launched.stdin_writer = ChildInput(executor, input.release());
    launched.stdout_reader = ChildOutput(executor, master.release(), true);
    launched.handle = std::make_unique<PtyChildHandle>(executor, pid);
    launched.resizer.emplace(launched.stdout_reader.observe());
    co_return std::move(launched);
}

}  // namespace wox::exec

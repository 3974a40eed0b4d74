#include "apis/exec_call.h"

#include <array>
#include <chrono>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/debug_text.h"
#include "logging/log.h"
#include "util/oneshot.h"
#include "util/race.h"
#include "util/task.h"
#include "util/utf8.h"

namespace asio = boost::asio;

namespace wox::apis {
namespace {

constexpr const char* kTarget = "apis::exec_api";
// One read takes up to kReadBuffer bytes; they go out in chunks of at most
// kChunkSize, the size a chunk has always had on the wire. A child whose
// output fills a whole read gets a pipe and a buffer of kBusyReadBuffer:
// each read wakes the child and costs the connection's thread a system
// call, so fewer, larger reads carry its output further.
constexpr std::size_t kChunkSize = 8192;
constexpr std::size_t kReadBuffer = 8 * kChunkSize;
constexpr std::size_t kBusyReadBuffer = 32 * kChunkSize;
// A terminal's output ends when its last holder closes it; a grandchild that
// keeps it open must not hold the exit status back for ever.
constexpr auto kPtyDrainGrace = std::chrono::seconds(5);

using Chunk = rpc::Base64;
using Drained = util::OneshotSender<std::monostate>;

// The chunk as text when it is UTF-8, else its debug form.
std::string chunk_text(const Chunk& chunk) {
    auto bytes = chunk.as_bytes();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (util::lossy_utf8(text) == text) return std::string(text);
    return chunk.debug_text();
}

struct OutputTexts {
    const char* spawn;
    const char* chunk;
    const char* closed;
    const char* finished;
};
constexpr OutputTexts kStdoutTexts{"[{}] Spawn stdout coroutine", "STDOUT[{}] {}", "[{}] STDOUT is closed",
                                   "[{}] stdout loop is finished"};
constexpr OutputTexts kStderrTexts{"[{}] Spawn stderr coroutine", "STDERR[{}] {}", "[{}] STDERR is closed",
                                   "[{}] stderr loop is finished"};

asio::awaitable<void> run_stdin_coroutine(std::int32_t pid, rpc::Receiver<Chunk> input, exec::ChildInput writer) {
    LOG_TRACE(kTarget, "[{}] Spawn stdin coroutine", pid);
    for (;;) {
        auto receiving = input.recv();
        auto element = co_await std::move(receiving);
        if (!element || element->index() != 0) break;
        const Chunk& chunk = std::get<0>(*element);
        LOG_TRACE(kTarget, "STDIN[{}] {}", pid, chunk_text(chunk));
        auto bytes = chunk.as_bytes();
        auto writing = writer.write_all(std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        auto written = co_await std::move(writing);
        if (!written) break;
    }
    writer.close();
    LOG_TRACE(kTarget, "[{}] STDIN is closed", pid);
}

// One output stream. With `drained` (a terminal's output) the task ends only
// once the client's stream has closed, so the exit status can follow it.
asio::awaitable<void> run_output_coroutine(const OutputTexts& texts, std::int32_t pid, exec::ChildOutput reader,
                                           rpc::Sender<Chunk> output, std::optional<Drained> drained) {
    LOG_TRACE(kTarget, fmt::runtime(texts.spawn), pid);
    std::vector<char> buffer(kReadBuffer);
    for (bool open = true; open;) {
        auto reading = reader.read(buffer);
        auto read = co_await std::move(reading);
        if (!read) break;
        if (*read == 0) {
            LOG_TRACE(kTarget, fmt::runtime(texts.closed), pid);
            break;
        }
        for (std::size_t at = 0; at < *read && open; at += kChunkSize) {
            Chunk chunk = Chunk::copy_of(std::string_view(buffer.data() + at, std::min(kChunkSize, *read - at)));
            LOG_TRACE(kTarget, fmt::runtime(texts.chunk), pid, chunk_text(chunk));
            auto sending = output.send(std::move(chunk));
            open = static_cast<bool>(co_await std::move(sending));
        }
        if (*read == buffer.size() && buffer.size() < kBusyReadBuffer) {
            reader.enlarge_pipe(kBusyReadBuffer);
            buffer.resize(kBusyReadBuffer);
        }
    }
    LOG_TRACE(kTarget, fmt::runtime(texts.finished), pid);
    reader.close();
    if (drained) {
        // Wait on the channel without holding a sending end: the stream ends
        // once its last chunk and its closing message are on their way.
        auto gone = output.closed();
        { auto last = std::move(output); }
        co_await std::move(gone);
    }
}

asio::awaitable<void> run_stdout_coroutine(std::int32_t pid, exec::ChildOutput reader, rpc::Sender<Chunk> output,
                                           std::optional<Drained> drained) {
    auto running = run_output_coroutine(kStdoutTexts, pid, std::move(reader), std::move(output), std::move(drained));
    co_await std::move(running);
}

asio::awaitable<void> run_stderr_coroutine(std::int32_t pid, exec::ChildOutput reader, rpc::Sender<Chunk> output) {
    auto running = run_output_coroutine(kStderrTexts, pid, std::move(reader), std::move(output), std::nullopt);
    co_await std::move(running);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waiting);
}

asio::awaitable<void> wait_drained(util::OneshotReceiver<std::monostate> drained) {
    auto receiving = drained.recv();
    (void)co_await std::move(receiving);
}

// Carries out one command; the child's end is not watched meanwhile.
asio::awaitable<void> carry_out(std::int32_t pid, const ProcessCommand& command, exec::ProcessHandle& handle,
                                std::optional<exec::PtyResizer>& resizer) {
    switch (command.kind) {
        case ProcessCommand::Kind::Kill: {
            LOG_TRACE(kTarget, "[{}] Received KILL request", pid);
            auto killing = handle.kill();
            auto killed = co_await std::move(killing);
            if (!killed) LOG_ERROR(kTarget, "[{}] Failed to kill child: {}", pid, killed.error().message());
            break;
        }
        case ProcessCommand::Kind::Interrupt: {
            LOG_TRACE(kTarget, "[{}] Received INTERRUPT request", pid);
            auto interrupting = handle.interrupt();
            auto interrupted = co_await std::move(interrupting);
            if (!interrupted)
                LOG_ERROR(kTarget, "[{}] Failed to interrupt child: {}", pid, interrupted.error().message());
            break;
        }
        case ProcessCommand::Kind::Resize: {
            LOG_TRACE(kTarget, "[{}] Received resize request {}x{}", pid, command.cols, command.rows);
            if (!resizer) {
                LOG_ERROR(kTarget, "[{}] This process has not pty attached", pid);
                break;
            }
            auto resized = resizer->resize(command.rows, command.cols);
            if (!resized) LOG_ERROR(kTarget, "[{}] Failed to resize pty: {}", pid, resized.error().message());
            break;
        }
    }
}

asio::awaitable<void> run_control_coroutine(std::int32_t pid, rpc::Receiver<ProcessCommand> control,
                                            std::unique_ptr<exec::ProcessHandle> handle,
                                            std::optional<exec::PtyResizer> resizer,
                                            util::OneshotSender<ExitStatus> slot,
                                            std::optional<util::OneshotReceiver<std::monostate>> drained) {
    for (;;) {
        auto next = control.recv();
        auto end = handle->wait();
        auto racing = util::race(std::move(next), std::move(end));
        auto first = co_await std::move(racing);
        if (first.index() == 0) {
            auto& element = std::get<0>(first);
            // The client gave up on control: the child runs on and its
            // dropped handle leaves it to the background reaper.
            if (!element || element->index() != 0) co_return;
            auto carrying = carry_out(pid, std::get<0>(*element), *handle, resizer);
            co_await std::move(carrying);
            continue;
        }
        const auto& outcome = std::get<1>(first);
        if (outcome) {
            LOG_TRACE(kTarget, "[{}] Exit status is Ok({})", pid, exec::debug_form(*outcome));
        } else {
            LOG_TRACE(kTarget, "[{}] Exit status is Err({})", pid, outcome.error().message());
        }
        ExitStatus status;
        if (outcome) status.exit_code = outcome->code;
        LOG_TRACE(kTarget, "[{}] Child is terminated {}", pid, debug_text(status));
        if (drained) {
            // A terminal's last output goes out before the exit status.
            auto draining = util::race(wait_drained(std::move(*drained)), sleep_for(kPtyDrainGrace));
            (void)co_await std::move(draining);
        }
        (void)slot.send(status);
        co_return;
    }
}

exec::Command launcher_command(const ExecArguments& args) {
    exec::Command command;
    command.program = args.executable_path;
    command.arguments = args.arguments;
    if (args.working_directory && !args.working_directory->empty()) command.current_dir = args.working_directory;
    command.env = launcher_environment(args.environment);
    return command;
}

std::string debug_pty(const std::optional<Pty>& pty) {
    if (!pty) return "None";
    return "Some(" + debug_text(*pty) + ")";
}

}  // namespace

exec::EnvironmentOpts launcher_environment(const EnvironmentOpts& env) {
    switch (env.kind) {
        case EnvironmentOpts::Kind::Clear: return exec::EnvironmentOpts::clear();
        case EnvironmentOpts::Kind::Inherit: return exec::EnvironmentOpts::inherit();
        case EnvironmentOpts::Kind::Replace: return exec::EnvironmentOpts::replace(env.value);
        case EnvironmentOpts::Kind::Merge: return exec::EnvironmentOpts::merge(env.value);
    }
    return exec::EnvironmentOpts::inherit();
}

std::string debug_text(const Pty& pty) {
    return fmt::format("Pty {{ rows: {}, cols: {}, echo: {} }}", pty.rows, pty.cols, pty.echo);
}

asio::awaitable<Result<SpawnedProcess>> run_exec(std::shared_ptr<const exec::ProcessLauncher> launcher,
                                                 ExecArguments args) {
    LOG_TRACE(kTarget, "ExecApi#exec(executable {}, arguments {}, pty {})", args.executable_path,
              exec::debug_list(args.arguments), debug_pty(args.pty));
    auto executor = co_await asio::this_coro::executor;
    exec::Command command = launcher_command(args);
    Result<exec::LaunchedProcess> launched = Error::msg("not launched");
    if (args.pty) {
        exec::PtyOptions options{args.pty->rows, args.pty->cols, args.pty->echo};
        auto spawning = launcher->spawn_pty(executor, std::move(command), options);
        launched = co_await std::move(spawning);
    } else {
        auto spawning = launcher->spawn(executor, std::move(command));
        launched = co_await std::move(spawning);
    }
    if (!launched) co_return std::move(launched).error();
    exec::LaunchedProcess child = std::move(launched).value();
    const std::int32_t pid = child.pid;

    auto [slot, exit_code] = rpc::deferred<ExitStatus>();

    std::optional<Drained> drained_tx;
    std::optional<util::OneshotReceiver<std::monostate>> drained_rx;
    if (!child.stderr_reader) {
        auto [tx, rx] = util::oneshot<std::monostate>();
        drained_tx.emplace(std::move(tx));
        drained_rx.emplace(std::move(rx));
    }

    util::spawn(executor, run_stdin_coroutine(pid, std::move(args.stdin_stream), std::move(child.stdin_writer)));
    util::spawn(executor, run_stdout_coroutine(pid, std::move(child.stdout_reader), std::move(args.stdout_stream),
                                               std::move(drained_tx)));
    if (child.stderr_reader) {
        util::spawn(executor,
                    run_stderr_coroutine(pid, std::move(*child.stderr_reader), std::move(args.stderr_stream)));
    } else {
        // A terminal has one output: the client's error stream ends at once.
        auto unused = std::move(args.stderr_stream);
    }
    util::spawn(executor, run_control_coroutine(pid, std::move(args.control), std::move(child.handle),
                                                std::move(child.resizer), std::move(slot), std::move(drained_rx)));
    co_return SpawnedProcess{pid, std::move(exit_code)};
}

}  // namespace wox::apis

// Shared by the process layer's tests: an io_context driven until an awaited
// result arrives or a deadline passes, and helpers to launch and to drain.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "exec/process_launcher.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::exec::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;

enum class Mode { Pipe, Pty };

inline const char* mode_name(Mode mode) { return mode == Mode::Pipe ? "pipe" : "pty"; }

class ExecFixture : public ::testing::Test {
protected:
    static constexpr auto kDeadline = 30s;

    asio::io_context ctx;
    asio::any_io_executor ex = ctx.get_executor();
    ProcessLauncher launcher;

    // Runs the io_context until aw completes; fails the test at the deadline.
    template <class T>
    static asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>& out) {
        out.emplace(co_await std::move(aw));
    }

    // Runs the io_context until aw completes; fails the test at the deadline.
    template <class T>
    T run(asio::awaitable<T> aw) {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(ctx, store(std::move(aw), result), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        drive([&] { return done; });
        if (failure) std::rethrow_exception(failure);
        if (!result) throw std::runtime_error("deadline passed");
        return std::move(*result);
    }

    // Runs handlers until done() holds or the deadline passes.
    template <class Done>
    bool drive(Done done, std::chrono::steady_clock::duration limit = kDeadline) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        ctx.restart();
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ctx.run_one_for(50ms);
            if (ctx.stopped()) ctx.restart();
        }
        return true;
    }

    Result<LaunchedProcess> launch(Mode mode, Command command, PtyOptions pty = {}) {
        if (mode == Mode::Pipe) return run(launcher.spawn(ex, std::move(command)));
        return run(launcher.spawn_pty(ex, std::move(command), pty));
    }

    LaunchedProcess launch_ok(Mode mode, Command command, PtyOptions pty = {}) {
        auto launched = launch(mode, std::move(command), pty);
        if (!launched) throw std::runtime_error("launch failed: " + launched.error().message());
        return std::move(launched).value();
    }

    // Everything a reader gives until its end; a read error fails the test.
    static asio::awaitable<std::string> drain(ChildOutput& reader) {
        std::string all;
        char buffer[8192];
        for (;;) {
            auto n = co_await reader.read(buffer);
            if (!n) {
                ADD_FAILURE() << "read failed: " << n.error().message();
                co_return all;
            }
            if (*n == 0) co_return all;
            all.append(buffer, *n);
        }
    }

    // Reads until the output holds `wanted` (or ends).
    static asio::awaitable<std::string> read_until(ChildOutput& reader, std::string wanted) {
        std::string all;
        char buffer[8192];
        while (all.find(wanted) == std::string::npos) {
            auto n = co_await reader.read(buffer);
            if (!n || *n == 0) co_return all;
            all.append(buffer, *n);
        }
        co_return all;
    }

    static asio::awaitable<bool> write(ChildInput& writer, std::string data) {
        auto r = co_await writer.write_all(data);
        co_return r.ok();
    }

    std::string drain_stdout(LaunchedProcess& p) { return run(drain(p.stdout_reader)); }

    Result<ExitStatus> wait(LaunchedProcess& p) { return run(p.handle->wait()); }
};

inline Command cmd(std::string program, std::vector<std::string> arguments = {},
                   EnvironmentOpts env = EnvironmentOpts::inherit(), std::optional<std::string> cwd = std::nullopt) {
    return Command{std::move(program), std::move(arguments), std::move(cwd), std::move(env)};
}

inline Command sh(std::string script, EnvironmentOpts env = EnvironmentOpts::inherit()) {
    return cmd("sh", {"-c", std::move(script)}, std::move(env));
}

// Pipe output for a terminal: line feeds become CR LF.
inline std::string on_terminal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace wox::exec::testing

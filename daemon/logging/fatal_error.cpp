#include "logging/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/log.h"

namespace wox::log {
namespace {

std::string demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    return status == 0 && plain ? std::string(plain.get()) : name;
}

// "module(symbol+0x1f) [0x...]" with the symbol demangled; other forms as given.
std::string resolve_frame(const char* raw) {
    std::string text(raw);
    auto open = text.find('(');
    auto plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
    return text.substr(0, open + 1) + demangle(text.substr(open + 1, plus - open - 1)) + text.substr(plus);
}

[[noreturn]] void on_terminate() {
    // Where a non-Panic exception was thrown is no longer known here.
    log_fatal_error(fatal_error_info(std::current_exception(), std::nullopt));
    flush();
    std::fflush(stdout);
    std::_Exit(kFatalExitStatus);
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

FatalErrorInfo fatal_error_info(std::exception_ptr error, std::optional<std::source_location> caught_at) {
    FatalErrorInfo info{"", "<unknown>", 0, 0};
    if (caught_at) info = {"", caught_at->file_name(), caught_at->line(), caught_at->column()};
    if (!error) {
        info.message = "terminate called without an active exception";
        return info;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Panic& panic) {
        info.message = panic.what();
        info.file = panic.where().file_name();
        info.line = panic.where().line();
        info.column = panic.where().column();
    } catch (const std::exception& e) {
        info.message = e.what();
    } catch (...) {
        info.message = "exception of unknown type";
    }
    return info;
}

std::string current_thread_name() {
    if (::gettid() == ::getpid()) return "main";
    char own[64] = {};
    if (pthread_getname_np(pthread_self(), own, sizeof own) != 0 || own[0] == '\0') return "<unnamed>";
    // A thread that was never named carries the process's name.
    std::string process;
    std::ifstream("/proc/self/comm") >> process;
    if (process == own) return "<unnamed>";
    return own;
}

std::string capture_backtrace() {
    void* frames[128];
    int count = ::backtrace(frames, 128);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    std::string out = "stack backtrace:";
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        out += fmt::format("\n  {:>2}: {}", i - 1,
                           symbols ? resolve_frame(symbols.get()[i]) : fmt::format("{}", frames[i]));
    }
    return out;
}

void log_fatal_error(const FatalErrorInfo& info) {
    if (!enabled("logging", Level::Error)) return;
    std::string name = current_thread_name();
    std::string backtrace = capture_backtrace();
    LOG_ERROR("logging", "thread '{}' panicked at '{}', {}:{}:{}\n {}", name, info.message, info.file, info.line,
              info.column, backtrace);
}

void log_task_exception(std::exception_ptr error, std::source_location caught_at) {
    log_fatal_error(fatal_error_info(std::move(error), caught_at));
}

void install_fatal_error_hook() { std::set_terminate(on_terminate); }

}  // namespace wox::log

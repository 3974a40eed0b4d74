// Fatal errors go to the log instead of standard error: an exception that
// escapes a task (the task wrapper calls log_task_exception and only that task
// ends) or one that reaches std::terminate (logged, then exit status 101).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace wox::log {

inline constexpr int kFatalExitStatus = 101;

// A fatal error raised on purpose; it remembers where.
class Panic : public std::runtime_error {
public:
    Panic(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

struct FatalErrorInfo {
    std::string message;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// The message and place of `error`: a Panic's own place, otherwise
// `caught_at`, otherwise "<unknown>" with line and column 0.
FatalErrorInfo fatal_error_info(std::exception_ptr error, std::optional<std::source_location> caught_at);

// Logs one ERROR record under target "logging" on the calling thread:
//   thread '<name>' panicked at '<message>', <file>:<line>:<column>
//    <backtrace>
// Nothing is written when logging is off.
void log_fatal_error(const FatalErrorInfo& info);

// For the task wrapper, inside its catch block.
void log_task_exception(std::exception_ptr error, std::source_location caught_at = std::source_location::current());

// Makes std::terminate log the error in flight, flush the log and end the
// process with kFatalExitStatus, instead of the default report on standard error.
void install_fatal_error_hook();

// The thread's own name, "main" for the main thread, "<unnamed>" for a
// thread that never got one.
std::string current_thread_name();

// The calling thread's stack, one resolved frame per line.
std::string capture_backtrace();

}  // namespace wox::log

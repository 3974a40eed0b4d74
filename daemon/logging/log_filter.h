// The log-filter variable WOXDAEMON_LOG: comma-separated directives, each a
// level name or module=level. Invalid directives are dropped silently, since
// nothing can be logged before the filter exists.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/log.h"

namespace wox::log {

inline constexpr const char* kLogFilterVariable = "WOXDAEMON_LOG";

// Failures of the logging set-up. The debug form (variant name and content)
// is what start-up prints in its fatal message.
class LoggingError {
public:
    enum class Kind { InvalidLogLevel, InvalidDirective, ConfigError };

    static LoggingError invalid_log_level(std::string lowered_level);
    static LoggingError invalid_directive(std::string directive);
    static LoggingError config_error(std::vector<std::string> errors);

    Kind kind() const noexcept { return kind_; }
    // The level text (lower-cased) or the directive text.
    const std::string& text() const noexcept { return text_; }
    // The back end's complaints, for ConfigError.
    const std::vector<std::string>& errors() const noexcept { return errors_; }

    // InvalidLogLevel("x"), InvalidDirective("a=b=c"), ConfigError(["..."]).
    std::string debug() const;

    friend bool operator==(const LoggingError&, const LoggingError&) = default;

private:
    LoggingError(Kind kind, std::string text, std::vector<std::string> errors)
        : kind_(kind), text_(std::move(text)), errors_(std::move(errors)) {}

    Kind kind_;
    std::string text_;
    std::vector<std::string> errors_;
};

struct LogFilter {
    // Set by a directive without a module name; the last valid one wins.
    std::optional<Level> default_level;
    // Module name as written (may be empty) to its level; later entries replace earlier.
    std::map<std::string, Level> module_levels;

    friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

struct LogDirective {
    std::optional<std::string> module;
    Level level;

    friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

// Error level for everything, no module entries.
LogFilter default_log_filter();

// None when the variable is unset or not valid UTF-8; otherwise the valid
// directives of its value.
std::optional<LogFilter> parse_log_filter();

// "level" or "module=level"; more than one "=" is InvalidDirective.
std::variant<LogDirective, LoggingError> parse_log_directive(std::string_view directive);

// error, warn, info, debug or trace in any letter case; nothing else (not
// even off, or a name with blanks around it).
std::variant<Level, LoggingError> parse_log_level(std::string_view text);

}  // namespace wox::log

#include "logging/log_filter.h"

#include <cstdlib>

#include "util/utf8.h"

namespace wox::log {
namespace {

// A string in the quoted, escaped form of a debug display.
void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Level names are ASCII; other characters are kept as they are.
std::string lower_case(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

LoggingError LoggingError::invalid_log_level(std::string lowered_level) {
    return LoggingError(Kind::InvalidLogLevel, std::move(lowered_level), {});
}

LoggingError LoggingError::invalid_directive(std::string directive) {
    return LoggingError(Kind::InvalidDirective, std::move(directive), {});
}

LoggingError LoggingError::config_error(std::vector<std::string> errors) {
    return LoggingError(Kind::ConfigError, {}, std::move(errors));
}

std::string LoggingError::debug() const {
    std::string out;
    switch (kind_) {
        case Kind::InvalidLogLevel:
            out = "InvalidLogLevel(";
            append_debug_quoted(out, text_);
            break;
        case Kind::InvalidDirective:
            out = "InvalidDirective(";
            append_debug_quoted(out, text_);
            break;
        case Kind::ConfigError:
            out = "ConfigError([";
            for (std::size_t i = 0; i < errors_.size(); ++i) {
                if (i > 0) out += ", ";
                append_debug_quoted(out, errors_[i]);
            }
            out += ']';
            break;
    }
    out += ')';
    return out;
}

LogFilter default_log_filter() { return LogFilter{Level::Error, {}}; }

std::variant<Level, LoggingError> parse_log_level(std::string_view text) {
    std::string lowered = lower_case(text);
    if (lowered == "error") return Level::Error;
    if (lowered == "warn") return Level::Warn;
    if (lowered == "info") return Level::Info;
    if (lowered == "debug") return Level::Debug;
    if (lowered == "trace") return Level::Trace;
    return LoggingError::invalid_log_level(std::move(lowered));
}

std::variant<LogDirective, LoggingError> parse_log_directive(std::string_view directive) {
    std::size_t first = directive.find('=');
    std::optional<std::string> module;
    std::string_view level_text = directive;
    if (first != std::string_view::npos) {
        if (directive.find('=', first + 1) != std::string_view::npos) {
            return LoggingError::invalid_directive(std::string(directive));
        }
        module.emplace(directive.substr(0, first));
        level_text = directive.substr(first + 1);
    }
    auto level = parse_log_level(level_text);
    if (auto* error = std::get_if<LoggingError>(&level)) return std::move(*error);
    return LogDirective{std::move(module), std::get<Level>(level)};
}

std::optional<LogFilter> parse_log_filter() {
    const char* value = std::getenv(kLogFilterVariable);
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    if (!util::is_valid_utf8(text)) return std::nullopt;

    LogFilter filter;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto parsed = parse_log_directive(piece);
        if (auto* directive = std::get_if<LogDirective>(&parsed)) {
            if (directive->module) {
                filter.module_levels.insert_or_assign(std::move(*directive->module), directive->level);
            } else {
                filter.default_level = directive->level;
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return filter;
}

}  // namespace wox::log

// The daemon's command line: --port, --exposed, --logs-path and --instance,
// read into Opts. Errors on the command line end the process with status 1;
// --help and --version end it with status 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "util/uid.h"

namespace wox::server {

inline constexpr const char* kProgramName = "server";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr int kCommandLineErrorStatus = 1;

struct Opts {
    std::uint16_t port = 0;
    bool exposed = false;
    // As given on the command line (not canonicalised).
    std::optional<std::filesystem::path> logs_path;
    util::Uid instance_uid;

    // Opts { port: 7611, exposed: false, logs_path: Some("logs"), instance_uid: abc }
    std::string debug() const;
};

// Each validator returns the refusal text, or none when the value is fine.
// An unsigned 16-bit decimal number with an optional leading "+".
std::optional<std::string> validate_port(const std::string& text);
std::optional<std::string> validate_logs_path(const std::string& text);
// The identifier rules; the refusal is the parse error's display text.
std::optional<std::string> validate_instance_uid(const std::string& text);

// What the command line asked for: the options to run with, or an exit
// status after the parser has printed help, the version or an error.
struct CommandLineExit {
    int status;
};
std::variant<Opts, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace wox::server

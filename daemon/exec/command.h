// What the launcher runs: the program, its arguments, working directory and
// environment, and the terminal settings of a terminal-attached child; with
// the debug forms and the command text that log records and errors show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wox::exec {

// How the child's environment is made.
struct EnvironmentOpts {
    enum class Kind { Clear = 0, Inherit = 1, Replace = 2, Merge = 3 };

    Kind kind = Kind::Inherit;
    // Entries of Replace and Merge; empty for the others.
    std::map<std::string, std::string> value;

    static EnvironmentOpts clear() { return {Kind::Clear, {}}; }
    static EnvironmentOpts inherit() { return {Kind::Inherit, {}}; }
    static EnvironmentOpts replace(std::map<std::string, std::string> v) { return {Kind::Replace, std::move(v)}; }
    static EnvironmentOpts merge(std::map<std::string, std::string> v) { return {Kind::Merge, std::move(v)}; }
};

struct Command {
    std::string program;  // looked up through PATH when it holds no slash
    std::vector<std::string> arguments;
    std::optional<std::string> current_dir;  // native path; absent: the daemon's
    EnvironmentOpts env;
};

struct PtyOptions {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    bool echo = true;
};

// Inherit, or Replace { value: {"K": "V"} }
std::string debug_form(const EnvironmentOpts& env);
// Command { program: "ls", arguments: ["-l"], current_dir: None, env: Inherit }
std::string debug_form(const Command& command);
// PtyOptions { rows: 24, cols: 80, echo: true }
std::string debug_form(const PtyOptions& pty);

// "ls" (cwd None, arguments ["-l"], env Inherit)
std::string command_text(const Command& command);

// The environment a child gets: "NAME=value" entries, from the daemon's own
// environment as the options say.
std::vector<std::string> child_environment(const EnvironmentOpts& env);

}  // namespace wox::exec

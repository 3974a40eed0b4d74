#include "exec/command.h"

#include <fmt/format.h>

#include "exec/debug_text.h"

extern char** environ;

namespace wox::exec {

std::string debug_form(const EnvironmentOpts& env) {
    switch (env.kind) {
        case EnvironmentOpts::Kind::Clear: return "Clear";
        case EnvironmentOpts::Kind::Inherit: return "Inherit";
        case EnvironmentOpts::Kind::Replace: return "Replace { value: " + debug_map(env.value) + " }";
        case EnvironmentOpts::Kind::Merge: return "Merge { value: " + debug_map(env.value) + " }";
    }
    return "Inherit";
}

std::string debug_form(const Command& command) {
    return fmt::format("Command {{ program: {}, arguments: {}, current_dir: {}, env: {} }}",
                       debug_quote(command.program), debug_list(command.arguments),
                       debug_optional_text(command.current_dir), debug_form(command.env));
}

std::string debug_form(const PtyOptions& pty) {
    return fmt::format("PtyOptions {{ rows: {}, cols: {}, echo: {} }}", pty.rows, pty.cols, pty.echo);
}

std::string command_text(const Command& command) {
    return fmt::format("{} (cwd {}, arguments {}, env {})", debug_quote(command.program),
                       debug_optional_text(command.current_dir), debug_list(command.arguments),
                       debug_form(command.env));
}

std::vector<std::string> child_environment(const EnvironmentOpts& env) {
    using Kind = EnvironmentOpts::Kind;
    std::vector<std::string> entries;
    if (env.kind == Kind::Inherit || env.kind == Kind::Merge) {
        for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    }
    if (env.kind == Kind::Replace || env.kind == Kind::Merge) {
        for (const auto& [name, value] : env.value) {
            std::string entry = name + "=" + value;
            // An entry of value replaces a variable of the same name in place.
            bool replaced = false;
            for (auto& existing : entries) {
                if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
                    existing[name.size()] == '=') {
                    existing = entry;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace wox::exec

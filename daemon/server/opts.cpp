#include "server/opts.h"

#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "util/debug_text.h"

namespace wox::server {
namespace {

// Decimal digits left to right, the first fault wins: so an overflowing
// prefix is reported even when a bad character follows it.
std::variant<std::uint16_t, std::string> parse_u16(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::string("invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xffff) return std::string("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

// A CLI11 check from one of our validators.
CLI::Validator checked_by(std::optional<std::string> (*validate)(const std::string&)) {
    return CLI::Validator([validate](std::string& value) { return validate(value).value_or(std::string()); },
                          std::string(), std::string());
}

// Fatal: after validation these conversions cannot fail.
[[noreturn]] void conversion_failed(const std::string& what) {
    throw std::logic_error("validated " + what + " did not convert");
}

}  // namespace

std::string Opts::debug() const {
    std::string path = "None";
    if (logs_path) path = "Some(" + util::debug_quoted(logs_path->native()) + ")";
    return fmt::format("Opts {{ port: {}, exposed: {}, logs_path: {}, instance_uid: {} }}", port, exposed, path,
                       instance_uid);
}

std::optional<std::string> validate_port(const std::string& text) {
    auto parsed = parse_u16(text);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    return std::nullopt;
}

std::optional<std::string> validate_logs_path(const std::string&) { return std::nullopt; }

std::optional<std::string> validate_instance_uid(const std::string& text) {
    if (auto error = util::Uid::check(text)) return error->to_string();
    return std::nullopt;
}

std::variant<Opts, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app(std::string(), kProgramName);
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    std::string port_text;
    bool exposed = false;
    std::string logs_path_text;
    std::string instance_text;
    app.add_option("--port", port_text)->required()->type_name("<port>")->check(checked_by(validate_port));
    app.add_flag("--exposed", exposed, "Listen on all interfaces")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    auto* logs_path =
        app.add_option("--logs-path", logs_path_text)->type_name("<logs-path>")->check(checked_by(validate_logs_path));
    app.add_option("--instance", instance_text, "How wox will introduce himself")
        ->required()
        ->type_name("<instance-uid>")
        ->check(checked_by(validate_instance_uid));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e, std::cout, std::cerr);
        return CommandLineExit{status == 0 ? 0 : kCommandLineErrorStatus};
    }

    Opts opts;
    auto port = parse_u16(port_text);
    if (!std::holds_alternative<std::uint16_t>(port)) conversion_failed("port");
    opts.port = std::get<std::uint16_t>(port);
    opts.exposed = exposed;
    if (logs_path->count() > 0) opts.logs_path = std::filesystem::path(logs_path_text);
    auto uid = util::Uid::parse(instance_text);
    if (!uid) conversion_failed("instance-uid");
    opts.instance_uid = *uid;
    return opts;
}

}  // namespace wox::server

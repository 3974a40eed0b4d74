#include "apis/exec_types.h"

#include "util/utf8.h"

namespace wox::apis {

namespace {

constexpr std::string_view kOsNames[] = {"windows", "macos", "linux", "other", "imaginary"};
constexpr std::string_view kArchNames[] = {"x86", "x86_64", "arm", "aarch64", "other"};
constexpr std::string_view kProcessStatusNames[] = {
    "Idle", "Run", "Sleep", "Stop", "Zombie", "Unknown",
    "Tracing", "Dead", "Wakekill", "Waking", "Parked"};

constexpr std::string_view kCommandTags[] = {"Kill", "Interrupt", "Resize"};
constexpr TagRule kCommandRule{"internally tagged enum ProcessCommand", kCommandTags};
constexpr FieldRule kResizeFields[] = {
    field<&ProcessCommand::rows>("rows"),
    field<&ProcessCommand::cols>("cols"),
};
constexpr RecordRule kResizeRule{"struct variant ProcessCommand::Resize",
                                 "struct variant ProcessCommand::Resize with 2 elements",
                                 kResizeFields};

constexpr FieldRule kPtyFields[] = {
    field<&Pty::rows>("rows"),
    field<&Pty::cols>("cols"),
    field<&Pty::echo>("echo"),
};
constexpr RecordRule kPtyRule{"struct Pty", "struct Pty with 3 elements", kPtyFields};

constexpr std::string_view kEnvTags[] = {"Clear", "Inherit", "Replace", "Merge"};
constexpr TagRule kEnvRule{"internally tagged enum EnvironmentOpts", kEnvTags};
constexpr FieldRule kEnvValueFields[] = {field<&EnvironmentOpts::value>("value")};
constexpr RecordRule kReplaceRule{"struct variant EnvironmentOpts::Replace",
                                  "struct variant EnvironmentOpts::Replace with 1 element",
                                  kEnvValueFields};
constexpr RecordRule kMergeRule{"struct variant EnvironmentOpts::Merge",
                                "struct variant EnvironmentOpts::Merge with 1 element",
                                kEnvValueFields};

Json lossy_list(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& text : texts) out.push_back(util::lossy_utf8(text));
    return out;
}

Json optional_int(const std::optional<std::int32_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view os_name(Os os) { return kOsNames[static_cast<std::size_t>(os)]; }
std::string_view arch_name(Arch arch) { return kArchNames[static_cast<std::size_t>(arch)]; }
std::string_view process_status_name(ProcessStatus status) {
    return kProcessStatusNames[static_cast<std::size_t>(status)];
}

std::string debug_text(const ExitStatus& status) {
    if (!status.exit_code) return "ExitStatus { exit_code: None }";
    return fmt::format("ExitStatus {{ exit_code: Some({}) }}", *status.exit_code);
}

void to_json(Json& out, Os os) { out = os_name(os); }
void to_json(Json& out, Arch arch) { out = arch_name(arch); }

void to_json(Json& out, const Platform& platform) {
    out = Json{{"os", platform.os}, {"arch", platform.arch}};
}

void to_json(Json& out, const OsAwareEnvironment& env) {
    Json vars = Json::object();
    for (const auto& [name, value] : env.environment)
        vars[util::lossy_utf8(name)] = util::lossy_utf8(value);
    out = Json{{"os", env.os}, {"environment", std::move(vars)}};
}

void to_json(Json& out, const SpawnedProcess& process) {
    out = Json{{"pid", process.pid}, {"exitCode", Json(process.exit_code)}};
}

void to_json(Json& out, const ExitStatus& status) {
    out = Json{{"exitCode", optional_int(status.exit_code)}};
}

void to_json(Json& out, ProcessStatus status) {
    out = Json{{"type", process_status_name(status)}};
}

void to_json(Json& out, const RemoteProcess& process) {
    Json children(nullptr);
    if (process.children) {
        children = Json::array();
        for (const auto& child : *process.children) children.push_back(child);
    }
    out = Json::object();
    out["name"] = util::lossy_utf8(process.name);
    out["cmd"] = lossy_list(process.cmd);
    out["exe"] = util::lossy_utf8(process.exe);
    out["pid"] = process.pid;
    out["parent"] = optional_int(process.parent);
    out["status"] = process.status;
    out["children"] = std::move(children);
    out["environ"] = lossy_list(process.environ);
    out["cwd"] = util::lossy_utf8(process.cwd);
}

Result<ProcessCommand> JsonReader<ProcessCommand>::read(const Json& value) {
    auto tagged = read_tag(value, kCommandRule);
    if (!tagged) return std::move(tagged).error();
    ProcessCommand command;
    command.kind = static_cast<ProcessCommand::Kind>(tagged->index);
    const auto s = command.kind == ProcessCommand::Kind::Resize
                       ? read_case_into(*tagged, kResizeRule, &command)
                       : read_unit_case(*tagged);
    if (!s) return s.error();
    return command;
}

Result<Pty> JsonReader<Pty>::read(const Json& value) {
    return read_record<Pty>(value, kPtyRule);
}

Result<EnvironmentOpts> JsonReader<EnvironmentOpts>::read(const Json& value) {
    auto tagged = read_tag(value, kEnvRule);
    if (!tagged) return std::move(tagged).error();
    EnvironmentOpts opts;
    opts.kind = static_cast<EnvironmentOpts::Kind>(tagged->index);
    Status s;
    switch (opts.kind) {
        case EnvironmentOpts::Kind::Clear:
        case EnvironmentOpts::Kind::Inherit: s = read_unit_case(*tagged); break;
        case EnvironmentOpts::Kind::Replace: s = read_case_into(*tagged, kReplaceRule, &opts); break;
        case EnvironmentOpts::Kind::Merge: s = read_case_into(*tagged, kMergeRule, &opts); break;
    }
    if (!s) return s.error();
    return opts;
}

}  // namespace wox::apis

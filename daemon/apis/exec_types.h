// The records of the process service: what it reports about the platform,
// the environment, started and listed processes, and what it reads from the
// peer (terminal settings, environment options, commands for a process).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "rpc/read_rules.h"
#include "rpc/channel.h"

namespace wox::apis {

enum class Os : std::uint8_t { Windows, Macos, Linux, Other, Imaginary };
enum class Arch : std::uint8_t { X86, X86_64, Arm, Aarch64, Other };

std::string_view os_name(Os os);
std::string_view arch_name(Arch arch);

struct Platform {
    Os os = Os::Linux;
    Arch arch = Arch::X86_64;
};

// Variable names and values as the OS gave them (any bytes).
struct OsAwareEnvironment {
    Os os = Os::Linux;
    std::map<std::string, std::string> environment;
};

struct ExitStatus {
    std::optional<std::int32_t> exit_code;  // none when the process has no code

    bool operator==(const ExitStatus&) const = default;
};

// The exit status comes later, as a stream of one value; written once.
struct SpawnedProcess {
    std::int32_t pid = 0;
    rpc::Deferred<ExitStatus> exit_code;
};

enum class ProcessStatus : std::uint8_t {
    Idle, Run, Sleep, Stop, Zombie, Unknown, Tracing, Dead, Wakekill, Waking, Parked
};

std::string_view process_status_name(ProcessStatus status);

// One process of the process table. Texts are as the OS gave them; exe and
// cwd are native paths.
struct RemoteProcess {
    std::string name;
    std::vector<std::string> cmd;
    std::string exe;
    std::int32_t pid = 0;
    std::optional<std::int32_t> parent;
    ProcessStatus status = ProcessStatus::Unknown;
    std::optional<std::vector<RemoteProcess>> children;
    std::vector<std::string> environ;
    std::string cwd;
};

// A command for a running process, read from its control stream.
struct ProcessCommand {
    enum class Kind : std::uint8_t { Kill, Interrupt, Resize };

    Kind kind = Kind::Kill;
    std::uint16_t rows = 0;  // Resize only
    std::uint16_t cols = 0;  // Resize only

    bool operator==(const ProcessCommand&) const = default;
};

struct Pty {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool echo = false;

    bool operator==(const Pty&) const = default;
};

// How a new process's environment is formed.
struct EnvironmentOpts {
    enum class Kind : std::uint8_t { Clear, Inherit, Replace, Merge };

    Kind kind = Kind::Inherit;
    std::map<std::string, std::string> value;  // Replace and Merge only

    bool operator==(const EnvironmentOpts&) const = default;
};

// Debugging text for log lines: ExitStatus { exit_code: Some(0) }.
std::string debug_text(const ExitStatus& status);

void to_json(Json& out, Os os);
void to_json(Json& out, Arch arch);
void to_json(Json& out, const Platform& platform);
void to_json(Json& out, const OsAwareEnvironment& env);
void to_json(Json& out, const SpawnedProcess& process);
void to_json(Json& out, const ExitStatus& status);
void to_json(Json& out, ProcessStatus status);
void to_json(Json& out, const RemoteProcess& process);

template <>
struct JsonReader<ProcessCommand> {
    static Result<ProcessCommand> read(const Json& value);
};
template <>
struct JsonReader<Pty> {
    static Result<Pty> read(const Json& value);
};
template <>
struct JsonReader<EnvironmentOpts> {
    static Result<EnvironmentOpts> read(const Json& value);
};

}  // namespace wox::apis

template <>
struct fmt::formatter<wox::apis::ExitStatus> : fmt::formatter<std::string_view> {
    auto format(const wox::apis::ExitStatus& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wox::apis::debug_text(v), ctx);
    }
};

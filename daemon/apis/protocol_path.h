// Paths on the wire: an absolute path as a root and a list of name components,
// free of either side's separator conventions; and the open mode that tells
// the writing, copying and moving methods how to treat an existing target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "rpc/read_rules.h"

namespace wox::apis {

struct Root {
    enum class Kind : std::uint8_t { Unix, Windows };

    Kind kind = Kind::Unix;
    std::string drive;  // Windows only: a drive letter and a colon

    static Root make_unix() { return {}; }
    static Root make_windows(std::string drive) { return {Kind::Windows, std::move(drive)}; }

    bool operator==(const Root&) const = default;
};

struct ProtocolPath {
    Root root;
    std::vector<std::string> components;  // outermost first; empty for the root

    // Splits an absolute native path; nothing is resolved. Fails for a path
    // that is not absolute, and for a name that is not UTF-8 (a lossy name
    // would silently stand for another file).
    static Result<ProtocolPath> from_native(std::string_view native);

    // The native path the components build; cannot fail.
    std::string to_native() const;

    bool operator==(const ProtocolPath&) const = default;
};

enum class OpenMode : std::uint8_t { Create = 0, Existing = 1, New = 2 };

std::string_view open_mode_name(OpenMode mode);

// open(2) flags for writing a target under the mode: read and write, never
// truncated or appended to by the open itself (created with 0666 before umask).
int open_flags_for_write(OpenMode mode);

// Debugging texts for log lines.
std::string debug_text(const Root& root);
std::string debug_text(const ProtocolPath& path);
std::string_view debug_text(OpenMode mode);

// JSON forms (members come out sorted by name through the value tree).
void to_json(Json& out, const Root& root);
void to_json(Json& out, const ProtocolPath& path);
void to_json(Json& out, OpenMode mode);

template <>
struct JsonReader<Root> {
    static Result<Root> read(const Json& value);
};
template <>
struct JsonReader<ProtocolPath> {
    static Result<ProtocolPath> read(const Json& value);
};
template <>
struct JsonReader<OpenMode> {
    static Result<OpenMode> read(const Json& value);
};

}  // namespace wox::apis

template <>
struct fmt::formatter<wox::apis::ProtocolPath> : fmt::formatter<std::string_view> {
    auto format(const wox::apis::ProtocolPath& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wox::apis::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<wox::apis::Root> : fmt::formatter<std::string_view> {
    auto format(const wox::apis::Root& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wox::apis::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<wox::apis::OpenMode> : fmt::formatter<std::string_view> {
    auto format(wox::apis::OpenMode v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wox::apis::debug_text(v), ctx);
    }
};

#include "apis/protocol_path.h"

#include <fcntl.h>

#include "util/utf8.h"

namespace wox::apis {

namespace {

constexpr std::string_view kRootTags[] = {"/", "drive"};
constexpr TagRule kRootRule{"internally tagged enum Root", kRootTags};

constexpr FieldRule kWindowsFields[] = {field<&Root::drive>("drive")};
constexpr RecordRule kWindowsRule{"struct variant Root::Windows",
                                  "struct variant Root::Windows with 1 element", kWindowsFields};

constexpr FieldRule kPathFields[] = {
    field<&ProtocolPath::root>("root"),
    field<&ProtocolPath::components>("components"),
};
constexpr RecordRule kPathRule{"struct ProtocolPath", "struct ProtocolPath with 2 elements",
                               kPathFields};

constexpr std::string_view kOpenModeNames[] = {"Create", "Existing", "New"};

}  // namespace

Result<ProtocolPath> ProtocolPath::from_native(std::string_view native) {
    if (native.empty() || native.front() != '/')
        return Error{"Protocol paths must be absolute: " + util::lossy_utf8(native)};
    ProtocolPath path;
    std::size_t pos = 1;
    while (pos <= native.size()) {
        auto next = native.find('/', pos);
        if (next == std::string_view::npos) next = native.size();
        const auto name = native.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty() || name == ".") continue;
        if (!util::is_valid_utf8(name))
            return Error{"Protocol paths must be valid UTF-8: " + util::lossy_utf8(native)};
        path.components.emplace_back(name);
    }
    return path;
}

std::string ProtocolPath::to_native() const {
    std::string out = root.kind == Root::Kind::Unix ? std::string("/")
                                                    : "\\\\?\\" + root.drive + "\\";
    for (const auto& component : components) {
        if (!component.empty() && component.front() == '/') {
            out = component;  // an absolute component replaces what was built
            continue;
        }
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out += component;
    }
    return out;
}

std::string_view open_mode_name(OpenMode mode) {
    return kOpenModeNames[static_cast<std::size_t>(mode)];
}

int open_flags_for_write(OpenMode mode) {
    int flags = O_RDWR | O_CLOEXEC;
    if (mode == OpenMode::Create) flags |= O_CREAT;
    if (mode == OpenMode::New) flags |= O_CREAT | O_EXCL;
    return flags;
}

std::string debug_text(const Root& root) {
    if (root.kind == Root::Kind::Unix) return "Unix";
    return "Windows { drive: " + debug_quoted(root.drive) + " }";
}

std::string debug_text(const ProtocolPath& path) {
    std::string out = "ProtocolPath { root: " + debug_text(path.root) + ", components: [";
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(path.components[i]);
    }
    out += "] }";
    return out;
}

std::string_view debug_text(OpenMode mode) { return open_mode_name(mode); }

void to_json(Json& out, const Root& root) {
    if (root.kind == Root::Kind::Unix) {
        out = Json{{"type", "/"}};
    } else {
        out = Json{{"type", "drive"}, {"drive", root.drive}};
    }
}

void to_json(Json& out, const ProtocolPath& path) {
    out = Json::object();
    out["root"] = path.root;
    out["components"] = path.components;
}

void to_json(Json& out, OpenMode mode) { out = open_mode_name(mode); }

Result<Root> JsonReader<Root>::read(const Json& value) {
    auto tagged = read_tag(value, kRootRule);
    if (!tagged) return std::move(tagged).error();
    Root root;
    if (tagged->index == 0) {
        if (auto s = read_unit_case(*tagged); !s) return std::move(s).error();
        return root;
    }
    root.kind = Root::Kind::Windows;
    if (auto s = read_case_into(*tagged, kWindowsRule, &root); !s) return std::move(s).error();
    return root;
}

Result<ProtocolPath> JsonReader<ProtocolPath>::read(const Json& value) {
    return read_record<ProtocolPath>(value, kPathRule);
}

Result<OpenMode> JsonReader<OpenMode>::read(const Json& value) {
    auto index = read_unit_enum(value, kOpenModeNames);
    if (!index) return std::move(index).error();
    return static_cast<OpenMode>(*index);
}

}  // namespace wox::apis

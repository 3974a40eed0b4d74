#include "apis/watch_types.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include "util/utf8.h"

namespace wox::apis {

void to_json(Json& out, const ProtocolEvent& event) {
    out = Json::object();
    if (event.kind == ProtocolEvent::Kind::Deleted) {
        out["type"] = "Deleted";
        out["path"] = event.path;
        return;
    }
    out["type"] = "Dirty";
    out["path"] = event.path;
    if (event.is_directory) out["isDirectory"] = true;
}

std::string debug_text(const ProtocolEvent& event) {
    if (event.kind == ProtocolEvent::Kind::Deleted) return "Deleted { path: " + debug_text(event.path) + " }";
    return "Dirty { path: " + debug_text(event.path) + ", is_directory: " + (event.is_directory ? "true" : "false") +
           " }";
}

bool is_ignored_name(const std::filesystem::path& path) {
    // Compiled once; matching with a shared RE2 is thread-safe.
    static const RE2 archived(R"(orchard\d+.json.log.gz)");
    std::string_view native = path.native();
    while (!native.empty() && native.back() == '/') native.remove_suffix(1);
    std::string_view last = native.substr(native.find_last_of('/') + 1);  // npos + 1 is 0
    if (last.empty()) return false;
    // Both rules need these letters, and decoding never makes ASCII letters
    // that were not there: most names are settled without decoding.
    if (last.find("orchard") == std::string_view::npos) return false;
    std::string name = util::lossy_utf8(last);
    return name == "orchard.json.log" || RE2::PartialMatch(name, archived);
}

std::optional<ProtocolEvent> to_protocol_event(const watch::WatchEvent& event) {
    auto path = ProtocolPath::from_native(event.path.native());
    if (!path) return std::nullopt;
    if (event.kind == watch::WatchEvent::Kind::Deleted) return ProtocolEvent{ProtocolEvent::Kind::Deleted, *path};
    struct stat st;
    bool is_directory = ::stat(event.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return ProtocolEvent{ProtocolEvent::Kind::Dirty, std::move(*path), is_directory};
}

}  // namespace wox::apis

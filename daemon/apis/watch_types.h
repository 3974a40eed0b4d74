// What the file-watch service sends to the client: a path that is dirty
// (exists, may have changed; with whether it is a directory) or deleted,
// in the wire's path form. Also the filter that keeps the front end's own
// log files out of the events.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "apis/protocol_path.h"
#include "watch/watch_event.h"

namespace wox::apis {

struct ProtocolEvent {
    enum class Kind : std::uint8_t { Deleted, Dirty };

    Kind kind = Kind::Dirty;
    ProtocolPath path;
    bool is_directory = false;  // Dirty only

    bool operator==(const ProtocolEvent&) const = default;
};

// {"type":"Deleted","path":...} or {"isDirectory":true,"path":...,"type":"Dirty"};
// isDirectory is left out when false.
void to_json(Json& out, const ProtocolEvent& event);

// Dirty { path: ProtocolPath { .. }, is_directory: false } / Deleted { path: .. }
std::string debug_text(const ProtocolEvent& event);

// Whether the event concerns one of the front end's log files: the name is
// "orchard.json.log", or holds a match of "orchard\d+.json.log.gz" anywhere
// ("." standing for any character). The root, having no name, never is.
bool is_ignored_name(const std::filesystem::path& path);

// The event as the client sees it; a Dirty path is looked up (following
// links) for whether it is a directory now. Nothing for a path the wire
// cannot carry (a name that is not UTF-8).
std::optional<ProtocolEvent> to_protocol_event(const watch::WatchEvent& event);

}  // namespace wox::apis

// A change routed to subscribers: the path is dirty (exists, may have
// changed) or deleted. The kind reflects the file system when the change was
// looked at, not what the kernel said happened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace wox::watch {

struct WatchEvent {
    enum class Kind : uint8_t { Dirty = 0, Deleted = 1 };

    Kind kind = Kind::Dirty;
    std::filesystem::path path;

    bool operator==(const WatchEvent&) const = default;
};

// Debug form for log lines: Dirty { path: "/a/b" }.
std::string debug_string(const WatchEvent& event);

}  // namespace wox::watch

// What the inotify notifier hands to its handler: raw change events with the
// paths they concern, or a notifier error. They say what the kernel reported;
// the watcher decides what a change means by looking at the file system.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace wox::watch {

enum class RawKind { Access, Create, Modify, Attrib, Remove, Rename, Other };

struct RawEvent {
    RawKind kind = RawKind::Other;
    bool is_dir = false;
    // One path, or two (old, new) for a rename seen from both ends.
    std::vector<std::string> paths;
};

enum class NotifyErrorKind { Io, WatchLimit, QueueOverflow };

struct NotifyError {
    NotifyErrorKind kind = NotifyErrorKind::Io;
    std::string message;
    std::vector<std::string> paths;
};

using RawNotification = std::variant<RawEvent, NotifyError>;

const char* raw_kind_name(RawKind kind) noexcept;
const char* notify_error_kind_name(NotifyErrorKind kind) noexcept;

// Debug forms used in log lines:
//   RawEvent { kind: Create, dir: true, paths: ["/a/b"] }
//   NotifyError { kind: Io, message: "...", paths: ["/a"] }
std::string debug_string(const RawEvent& event);
std::string debug_string(const NotifyError& error);

}  // namespace wox::watch

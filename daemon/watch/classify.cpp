#include "watch/classify.h"

#include <sys/stat.h>

namespace wox::watch {

std::vector<WatchEvent> classify_raw_event(const RawEvent& raw) {
    std::vector<WatchEvent> events;
    if (raw.kind == RawKind::Access) return events;
    events.reserve(raw.paths.size());
    for (const auto& path : raw.paths) {
        struct stat st;
        auto kind = ::stat(path.c_str(), &st) == 0 ? WatchEvent::Kind::Dirty : WatchEvent::Kind::Deleted;
        events.push_back(WatchEvent{kind, path});
    }
    return events;
}

}  // namespace wox::watch

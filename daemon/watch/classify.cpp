#include "watch/classify.h"

#include <sys/stat.h>

namespace wox::watch {

std::vector<WatchEvent> classify_raw_event(const RawEvent& raw) {
    std::vector<WatchEvent> events;
    classify_raw_event(raw, events);
    return events;
}

void classify_raw_event(const RawEvent& raw, std::vector<WatchEvent>& out) {
    if (raw.kind == RawKind::Access) return;
    for (const auto& path : raw.paths) {
        struct stat st;
        auto kind = ::stat(path.c_str(), &st) == 0 ? WatchEvent::Kind::Dirty : WatchEvent::Kind::Deleted;
        out.push_back(WatchEvent{kind, path});
    }
}

}  // namespace wox::watch

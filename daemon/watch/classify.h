// Turns the notifier's raw events into watch events. Opening and closing
// files change nothing and yield nothing; for everything else each path is
// looked up (following symbolic links) and reported Dirty if it exists now,
// Deleted otherwise.
#pragma once

#include <vector>

#include "watch/raw_event.h"
#include "watch/watch_event.h"

namespace wox::watch {

std::vector<WatchEvent> classify_raw_event(const RawEvent& raw);
// The same, appended to `out`.
void classify_raw_event(const RawEvent& raw, std::vector<WatchEvent>& out);

}  // namespace wox::watch

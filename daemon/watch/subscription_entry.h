// One registered interest in changes: the path, how much below it matters,
// and where its events go.
#pragma once

#include <filesystem>
#include <memory>

#include "util/channel.h"
#include "util/lifetime.h"
#include "watch/watch_event.h"
#include "watch/watch_mode.h"

namespace wox::watch {

struct SubscriptionEntry {
    std::filesystem::path path;
    util::Sender<WatchEvent> sender;
    WatchMode mode = WatchMode::Flat;
    // Ended by the registry when it finds the sender's queue full and drops
    // the entry; shared with the subscriber, which then closes its stream.
    // Absent for queues that only wake a waiting task.
    std::shared_ptr<util::LifetimeDef> overflow;
};

}  // namespace wox::watch

// One registered interest in changes: the path, how much below it matters,
// and where its events go.
#pragma once

#include <filesystem>

#include "util/channel.h"
#include "watch/watch_event.h"
#include "watch/watch_mode.h"

namespace wox::watch {

struct SubscriptionEntry {
    std::filesystem::path path;
    util::Sender<WatchEvent> sender;
    WatchMode mode = WatchMode::Flat;
};

}  // namespace wox::watch

// What a subscriber holds: the routed events, the path they are about, and
// the owner of the subscription's lifetime. Dropping it ends the lifetime,
// which removes the subscription's registry entries and stops its wait for a
// path that did not exist yet.
#pragma once

#include <filesystem>

#include "util/channel.h"
#include "util/lifetime.h"
#include "watch/watch_event.h"

namespace wox::watch {

struct Subscription {
    util::Receiver<WatchEvent> receiver;
    // The canonical path, or the path as requested when it did not exist yet.
    std::filesystem::path path;
    // Declared last so that it ends first, before the receiver goes.
    util::LifetimeDef lifetime;
};

}  // namespace wox::watch

// What a subscriber holds: the routed events, the path they are about, the
// sign that it fell behind, and the owner of the subscription's lifetime.
// Dropping it ends the lifetime, which removes the subscription's registry
// entries and stops its wait for a path that did not exist yet.
#pragma once

#include <filesystem>
#include <memory>

#include "util/channel.h"
#include "util/lifetime.h"
#include "watch/watch_event.h"

namespace wox::watch {

struct Subscription {
    util::Receiver<WatchEvent> receiver;
    // The canonical path, or the path as requested when it did not exist yet.
    std::filesystem::path path;
    // Ends when the watcher found the receiver's queue full: nothing more is
    // routed to it.
    std::shared_ptr<util::LifetimeDef> overflow;
    // Declared last so that it ends first, before the receiver goes.
    util::LifetimeDef lifetime;
};

}  // namespace wox::watch

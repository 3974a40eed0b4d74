// The daemon's file watcher: subscriptions to paths in a watch mode, served
// by one inotify notifier. Raw changes are classified by looking at the file
// system and routed to every matching subscription. A subscription may name
// a path that does not exist yet: its nearest existing ancestor is watched
// until the path appears, the subscriber is told once, and then the path
// itself is watched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "util/error.h"
#include "watch/subscription.h"
#include "watch/watch_mode.h"
#include "watch/watcher_registry.h"

namespace wox::watch {

// How many events a subscription's queue holds before its subscriber counts as
// fallen behind: far above what the kernel's own event queue hands over at
// once, so a burst never reaches it.
inline constexpr std::size_t kSubscriberQueueCapacity = 262144;

class Watcher {
public:
    // Creates the notifier and the registry and starts the event loop as a
    // task on the executor. Events under an ignored prefix are never routed.
    static util::Result<std::shared_ptr<Watcher>> create(std::vector<std::filesystem::path> ignored_prefixes,
                                                         boost::asio::any_io_executor executor,
                                                         std::size_t queue_capacity = kSubscriberQueueCapacity);

    // Subscribes to the path. Makes blocking file-system and notifier calls:
    // run it on the blocking pool.
    util::Result<Subscription> watch(const std::filesystem::path& path, WatchMode mode);

    WatcherRegistry& registry() noexcept { return *registry_; }

private:
    Watcher(std::shared_ptr<WatcherRegistry> registry, boost::asio::any_io_executor executor,
            std::size_t queue_capacity)
        : registry_(std::move(registry)), executor_(std::move(executor)), queue_capacity_(queue_capacity) {}

    std::shared_ptr<WatcherRegistry> registry_;
    boost::asio::any_io_executor executor_;
    std::size_t queue_capacity_;
};

}  // namespace wox::watch

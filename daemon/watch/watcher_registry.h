// The watcher's book of subscriptions and of the paths given to the
// notifier. One mutex guards it all, but never across the call into the
// notifier (a recursive watch walks a whole tree): a registration in progress
// holds back the events routed to it and hands them over after its `first`
// event. Kernel watches are never removed; a path stays watched at the
// strongest mode asked for. An entry whose queue is found full is dropped:
// its subscriber fell behind and gets nothing more (see SubscriptionEntry).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/channel.h"
#include "util/error.h"
#include "util/lifetime.h"
#include "watch/notifier.h"
#include "watch/subscription_entry.h"
#include "watch/watch_event.h"
#include "watch/watch_mode.h"

namespace wox::watch {

class WatcherRegistry : public std::enable_shared_from_this<WatcherRegistry> {
public:
    explicit WatcherRegistry(std::unique_ptr<Notifier> notifier);

    // Adds an entry for the path and makes sure the notifier watches it at
    // least as strongly as the mode needs. The entry goes away when the
    // lifetime ends. Fails with "failed to watch <path>" and leaves nothing.
    // A `first` event is queued once the watch exists and before any routed
    // event can reach the new entry. `overflow` is ended if the entry is
    // dropped for a full queue.
    util::Status register_subscription(const std::filesystem::path& path, WatchMode mode,
                                       const util::Lifetime& lifetime, util::Sender<WatchEvent> sender,
                                       std::optional<WatchEvent> first = std::nullopt,
                                       std::shared_ptr<util::LifetimeDef> overflow = nullptr);

    // Sends the event to every entry whose path and mode match it; returns
    // how many matched.
    size_t route(const WatchEvent& event);

    size_t subscription_count() const;
    // The mode a path was given to the notifier with, if it was.
    std::optional<WatchMode> watched_mode(const std::filesystem::path& path) const;

private:
    // Queues the event for the entry; false when its queue was full, which
    // moves the entry to `overflown`. Called under the lock.
    bool deliver(uint32_t id, SubscriptionEntry& entry, WatchEvent event, std::vector<SubscriptionEntry>& overflown);
    void remove(uint32_t id);

    mutable std::mutex mutex_;
    std::unique_ptr<Notifier> notifier_;
    std::map<std::string, WatchMode> watched_paths_;
    std::unordered_map<uint32_t, SubscriptionEntry> subscriptions_;
    // Registrations still waiting for the notifier, with the events routed
    // to them meanwhile.
    std::unordered_map<uint32_t, std::vector<WatchEvent>> held_back_;
    std::atomic<uint32_t> next_id_{0};
};

}  // namespace wox::watch

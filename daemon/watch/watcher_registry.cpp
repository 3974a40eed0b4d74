#include "watch/watcher_registry.h"

#include <chrono>

#include "logging/log.h"
#include "util/utf8.h"
#include "watch/debug_duration.h"

namespace wox::watch {
namespace {

constexpr const char* kTarget = "watch::watcher";

// Outside the lock: the subscriber is woken, and the entry's sender dropped.
void close_overflown(std::vector<SubscriptionEntry>& overflown) {
    for (auto& entry : overflown) {
        LOG_WARN(kTarget, "Subscriber's queue is overflown, closing watch of {}", util::lossy_utf8(entry.path.native()));
        if (entry.overflow) entry.overflow->terminate();
    }
    overflown.clear();
}

}  // namespace

WatcherRegistry::WatcherRegistry(std::unique_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}

util::Status WatcherRegistry::register_subscription(const std::filesystem::path& path, WatchMode mode,
                                                    const util::Lifetime& lifetime, util::Sender<WatchEvent> sender,
                                                    std::optional<WatchEvent> first,
                                                    std::shared_ptr<util::LifetimeDef> overflow) {
    uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    bool walk;
    {
        std::lock_guard lock(mutex_);
        subscriptions_.insert_or_assign(id, SubscriptionEntry{path, std::move(sender), mode, std::move(overflow)});
        held_back_.try_emplace(id);
        auto watched = watched_paths_.find(path.native());
        walk = watched == watched_paths_.end() || watched->second < mode;
    }
    // The notifier walks the tree without the registry lock: routing to
    // other entries goes on, and this entry's events wait in held_back_.
    auto started = std::chrono::steady_clock::now();
    util::Status added;
    if (walk) added = notifier_->watch(path.native(), mode == WatchMode::Recursive);
    std::optional<SubscriptionEntry> dropped;
    std::vector<SubscriptionEntry> overflown;
    {
        std::lock_guard lock(mutex_);
        auto held = held_back_.extract(id);
        auto entry = subscriptions_.find(id);
        if (!added.ok()) {
            if (entry != subscriptions_.end()) {
                dropped.emplace(std::move(entry->second));
                subscriptions_.erase(entry);
            }
            return std::move(added).error().context(
                fmt::format("failed to watch {}", util::lossy_utf8(path.native())));
        }
        if (walk) {
            auto& recorded = watched_paths_[path.native()];
            recorded = std::max(recorded, mode);
        }
        if (entry != subscriptions_.end()) {
            bool room = !first || deliver(id, entry->second, std::move(*first), overflown);
            for (auto& event : held.mapped()) {
                if (!room) break;
                room = deliver(id, entry->second, std::move(event), overflown);
            }
        }
        LOG_TRACE(kTarget, "Watching [{}] in [{}] mode took {}", util::lossy_utf8(path.native()), debug_name(mode),
                  debug_duration(std::chrono::steady_clock::now() - started));
    }
    close_overflown(overflown);
    std::weak_ptr<WatcherRegistry> weak = weak_from_this();
    lifetime.on_terminate([weak, id] {
        if (auto registry = weak.lock()) registry->remove(id);
    });
    return {};
}

void WatcherRegistry::remove(uint32_t id) {
    std::optional<SubscriptionEntry> removed;
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    // Dropped outside the lock: the last sender wakes the subscriber.
    removed.emplace(std::move(it->second));
    subscriptions_.erase(it);
}

bool WatcherRegistry::deliver(uint32_t id, SubscriptionEntry& entry, WatchEvent event,
                              std::vector<SubscriptionEntry>& overflown) {
    switch (entry.sender.try_send(std::move(event))) {
        case util::TrySendResult::sent: return true;
        case util::TrySendResult::receiver_gone: LOG_TRACE(kTarget, "channel closed"); return true;
        case util::TrySendResult::full: break;
    }
    // The subscriber fell behind: it gets nothing more instead of an ever
    // longer queue, and learns of it through the overflow lifetime.
    overflown.push_back(std::move(entry));
    subscriptions_.erase(id);
    return false;
}

size_t WatcherRegistry::route(const WatchEvent& event) {
    std::vector<SubscriptionEntry> overflown;
    size_t matched;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<uint32_t, SubscriptionEntry*>> candidates;
        for (auto& [id, entry] : subscriptions_)
            if (mode_matches(entry.mode, entry.path, event.path)) candidates.emplace_back(id, &entry);
        matched = candidates.size();
        LOG_TRACE(kTarget, "Routing event {} to subscribers, {} candidates found", debug_string(event), matched);
        // Erasing an entry leaves the pointers to the others valid.
        for (auto& [id, entry] : candidates) {
            if (auto held = held_back_.find(id); held != held_back_.end()) {
                held->second.push_back(event);
                continue;
            }
            (void)deliver(id, *entry, event, overflown);
        }
    }
    if (!overflown.empty()) close_overflown(overflown);
    return matched;
}

size_t WatcherRegistry::subscription_count() const {
    std::lock_guard lock(mutex_);
    return subscriptions_.size();
}

std::optional<WatchMode> WatcherRegistry::watched_mode(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = watched_paths_.find(path.native());
    if (it == watched_paths_.end()) return std::nullopt;
    return it->second;
}

}  // namespace wox::watch

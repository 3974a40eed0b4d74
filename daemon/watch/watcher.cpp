#include "watch/watcher.h"

#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "logging/log.h"
#include "util/blocking.h"
#include "util/channel.h"
#include "util/task.h"
#include "util/utf8.h"
#include "watch/classify.h"
#include "watch/notifier.h"

namespace wox::watch {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr const char* kTarget = "watch::watcher";

std::string shown(const fs::path& path) { return util::lossy_utf8(path.native()); }

bool path_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The path itself if it exists, else its closest existing parent.
std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
    fs::path p = path;
    for (;;) {
        if (path_exists(p)) return p;
        fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) return std::nullopt;
        p = std::move(parent);
    }
}

// Ends when the notifier, and with it the event queue's only sender, is gone.
// Holds the registry weakly: the registry owns the notifier, and the loop's
// frame may be destroyed on the notifier's own thread, which must never be
// the one that destroys the notifier. Each batch is classified (a status call
// per path) on the blocking pool, so neither the network threads nor the
// notifier's thread, which must keep the kernel's queue drained, wait for it.
awaitable<void> watcher_event_loop(std::weak_ptr<WatcherRegistry> weak_registry,
                                   util::Receiver<std::vector<RawEvent>> raw_batches,
                                   std::vector<fs::path> ignored_prefixes) {
    for (;;) {
        auto batch = co_await raw_batches.recv();
        if (!batch) co_return;
        // Batches read while the last one was classified join this one: one
        // round through the blocking pool for all of them, not one each.
        while (auto more = raw_batches.try_recv())
            batch->insert(batch->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
        auto raw = std::make_shared<std::vector<RawEvent>>(std::move(*batch));
        // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
        auto classifying = util::spawn_blocking([raw] {
            std::vector<WatchEvent> events;
            for (const auto& r : *raw) classify_raw_event(r, events);
            return events;
        });
        auto events = co_await std::move(classifying);
        auto registry = weak_registry.lock();
        if (!registry) co_return;
        for (const auto& event : events) {
            bool ignored = std::any_of(ignored_prefixes.begin(), ignored_prefixes.end(),
                                       [&](const fs::path& prefix) { return path_starts_with(event.path, prefix); });
            if (!ignored) registry->route(event);
        }
    }
}

// What wait_for_path carries between its looks; shared with the blocking
// job that makes one look, which may outlive an aborted task.
struct PathWait {
    std::weak_ptr<WatcherRegistry> registry;
    fs::path path;
    WatchMode mode;
    util::Sender<WatchEvent> subscriber;
    std::shared_ptr<util::LifetimeDef> overflow;
    util::Lifetime lifetime;
    util::Sender<WatchEvent> waiting_sender;
    fs::path watched;
};

enum class Look { done, wait };

// One look: file-system and notifier calls, so it runs on the blocking pool.
Look look_for_path(PathWait& w) {
    for (;;) {
        auto registry = w.registry.lock();
        if (!registry) return Look::done;
        auto ancestor = nearest_existing_ancestor(w.path);
        if (ancestor && same_path(*ancestor, w.path)) {
            std::error_code ec;
            auto canonical = fs::canonical(w.path, ec);
            if (ec) {
                LOG_WARN(kTarget, "Giving up on [{}]: failed to canonicalize it: {}", shown(w.path),
                         util::Error::sys(ec.value()).message());
                return Look::done;
            }
            LOG_TRACE(kTarget, "Found out [{}] exists", shown(w.path));
            if (w.subscriber.is_closed()) return Look::done;
            // The subscriber is told only once the path's own watch exists, so
            // nothing it changes after hearing of the path goes unreported.
            auto registered = registry->register_subscription(w.path, w.mode, w.lifetime, std::move(w.subscriber),
                                                              WatchEvent{WatchEvent::Kind::Dirty, canonical},
                                                              std::move(w.overflow));
            if (!registered.ok())
                LOG_WARN(kTarget, "Giving up on [{}]: {}", shown(w.path), registered.error().chain_text());
            return Look::done;
        }
        if (ancestor && !same_path(*ancestor, w.watched)) {
            LOG_TRACE(kTarget, "Waiting for [{}], watch [{}] for now", shown(w.path), shown(*ancestor));
            auto registered = registry->register_subscription(*ancestor, WatchMode::Flat, w.lifetime, w.waiting_sender);
            if (!registered.ok()) {
                LOG_WARN(kTarget, "Giving up on [{}]: {}", shown(w.path), registered.error().chain_text());
                return Look::done;
            }
            w.watched = *ancestor;
            // Look again before waiting: what was created below the new
            // ancestor before its watch existed sends no event.
            continue;
        }
        return Look::wait;
    }
}

// Watches ever closer ancestors of a missing path until it appears, then
// tells the subscriber once and subscribes to the path itself. Events on the
// waiting queue only mean "look again".
awaitable<void> wait_for_path(std::shared_ptr<PathWait> w, util::Receiver<WatchEvent> waiting) {
    for (;;) {
        // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
        auto looking = util::spawn_blocking([w] { return look_for_path(*w); });
        auto look = co_await std::move(looking);
        if (look == Look::done) co_return;
        auto event = co_await waiting.recv();
        if (!event) co_return;
        LOG_TRACE(kTarget, "While waiting for [{}] got event {}", shown(w->path), debug_string(*event));
    }
}

}  // namespace

util::Result<std::shared_ptr<Watcher>> Watcher::create(std::vector<fs::path> ignored_prefixes,
                                                       boost::asio::any_io_executor executor,
                                                       std::size_t queue_capacity) {
    auto [raw_sender, raw_receiver] = util::unbounded_channel<std::vector<RawEvent>>();
    auto notifier = Notifier::create([sender = std::move(raw_sender)](std::vector<RawNotification>& batch) mutable {
        std::vector<RawEvent> events;
        for (auto& n : batch) {
            if (auto* error = std::get_if<NotifyError>(&n)) {
                LOG_ERROR(kTarget, "Watch error {}", debug_string(*error));
                continue;
            }
            auto& raw = std::get<RawEvent>(n);
            LOG_TRACE(kTarget, "Received raw event {}", debug_string(raw));
            // Opening and closing yield nothing: not worth a hand-off.
            if (raw.kind != RawKind::Access) events.push_back(std::move(raw));
        }
        if (events.empty()) return;
        // One hand-off per batch. Unbounded: the notifier's thread never
        // waits; after the loop is gone the events are simply dropped.
        (void)sender.try_send(std::move(events));
    });
    if (!notifier.ok()) return std::move(notifier).error();
    auto registry = std::make_shared<WatcherRegistry>(std::move(notifier).value());
    util::spawn(executor, watcher_event_loop(std::weak_ptr<WatcherRegistry>(registry), std::move(raw_receiver),
                                             std::move(ignored_prefixes)));
    return std::shared_ptr<Watcher>(new Watcher(std::move(registry), std::move(executor), queue_capacity));
}

util::Result<Subscription> Watcher::watch(const fs::path& path, WatchMode mode) {
    auto [sender, receiver] = util::bounded_channel<WatchEvent>(queue_capacity_);
    auto overflow = std::make_shared<util::LifetimeDef>();
    util::LifetimeDef owner;
    util::Lifetime lifetime = owner.lifetime();

    if (path_exists(path)) {
        std::error_code ec;
        auto canonical = fs::canonical(path, ec);
        if (ec) return util::Error::sys(ec.value()).context(fmt::format("failed to canonicalize {}", shown(path)));
        LOG_TRACE(kTarget, "Watch [{}] [{}]", shown(canonical), debug_name(mode));
        auto registered =
            registry_->register_subscription(canonical, mode, lifetime, std::move(sender), std::nullopt, overflow);
        if (!registered.ok()) return std::move(registered).error();
        return Subscription{std::move(receiver), std::move(canonical), std::move(overflow), std::move(owner)};
    }

    LOG_TRACE(kTarget, "Watch non-existing [{}]", shown(path));
    auto ancestor = nearest_existing_ancestor(path);
    if (!ancestor) return util::Error::msg(fmt::format("no existing ancestor of {} to watch", shown(path)));
    LOG_TRACE(kTarget, "Waiting for [{}], watch [{}] for now", shown(path), shown(*ancestor));
    auto [waiting_sender, waiting_receiver] = util::unbounded_channel<WatchEvent>();
    auto registered = registry_->register_subscription(*ancestor, WatchMode::Flat, lifetime, waiting_sender);
    if (!registered.ok()) return std::move(registered).error();
    auto task = std::make_shared<util::TaskHandle<void>>(util::spawn(
        executor_, wait_for_path(std::make_shared<PathWait>(PathWait{registry_, path, mode, std::move(sender), overflow,
                                                                     lifetime, std::move(waiting_sender), *ancestor}),
                                 std::move(waiting_receiver))));
    lifetime.on_terminate([task] { task->abort(); });
    return Subscription{std::move(receiver), path, std::move(overflow), std::move(owner)};
}

}  // namespace wox::watch

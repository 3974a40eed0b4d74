#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "logging/log.h"
#include "logging/tests/log_capture.h"
#include "util/runtime.h"
#include "watch/watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wox::log::testing::LogCapture;
using wox::watch::Subscription;
using wox::watch::Watcher;
using wox::watch::WatchEvent;
using wox::watch::WatchMode;

// Named, not anonymous: the folder's tests are compiled together.
namespace watcher_test {

constexpr auto kDeadline = 10s;

void touch(const fs::path& p, const char* text = "x") { std::ofstream(p) << text; }

WatchEvent dirty(const fs::path& p) { return {WatchEvent::Kind::Dirty, p}; }
WatchEvent deleted(const fs::path& p) { return {WatchEvent::Kind::Deleted, p}; }

// Reads a subscription's events from the test's thread.
class Events {
public:
    explicit Events(Subscription& s) : sub_(s) {}

    // Waits for the event; everything received on the way is kept.
    bool wait_for(const WatchEvent& wanted) {
        auto until = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            if (std::find(seen_.begin(), seen_.end(), wanted) != seen_.end()) return true;
            if (auto e = sub_.receiver.try_recv()) {
                seen_.push_back(std::move(*e));
                continue;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    size_t count(const WatchEvent& e) const { return std::count(seen_.begin(), seen_.end(), e); }
    bool any_under(const fs::path& p) const {
        return std::any_of(seen_.begin(), seen_.end(),
                           [&](const WatchEvent& e) { return wox::watch::path_starts_with(e.path, p); });
    }
    const std::vector<WatchEvent>& seen() const { return seen_; }

private:
    Subscription& sub_;
    std::vector<WatchEvent> seen_;
};

bool sub_has_event(Subscription& s) { return s.receiver.try_recv().has_value(); }

template <class Pred>
bool eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct WatcherTest : ::testing::Test {
    fs::path root;
    wox::util::Runtime runtime{2};
    std::shared_ptr<Watcher> watcher;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "watcher-XXXXXX").string();
        root = fs::canonical(::mkdtemp(tmpl.data()));
        auto created = Watcher::create({}, runtime.context().get_executor());
        ASSERT_TRUE(created.ok()) << created.error().chain_text();
        watcher = std::move(created).value();
    }
    void TearDown() override {
        watcher.reset();
        runtime.shutdown(1s);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    Subscription watch(const fs::path& p, WatchMode mode) {
        auto s = watcher->watch(p, mode);
        EXPECT_TRUE(s.ok()) << s.error().chain_text();
        return std::move(s).value();
    }
};

TEST_F(WatcherTest, FileUnderFlatWatchIsDirtyThenDeleted) {
    auto sub = watch(root, WatchMode::Flat);
    EXPECT_EQ(sub.path, root);
    Events events(sub);
    auto file = root / "f";
    touch(file);
    EXPECT_TRUE(events.wait_for(dirty(file)));
    fs::remove(file);
    EXPECT_TRUE(events.wait_for(deleted(file)));
}

TEST_F(WatcherTest, RenameIsDeletedOldAndDirtyNew) {
    touch(root / "old");
    auto sub = watch(root, WatchMode::Flat);
    Events events(sub);
    fs::rename(root / "old", root / "new");
    EXPECT_TRUE(events.wait_for(deleted(root / "old")));
    EXPECT_TRUE(events.wait_for(dirty(root / "new")));
}

TEST_F(WatcherTest, DirectoryEvents) {
    fs::create_directory(root / "watched");
    auto sub = watch(root / "watched", WatchMode::Flat);
    Events events(sub);
    auto dir = root / "watched" / "d";
    fs::create_directory(dir);
    EXPECT_TRUE(events.wait_for(dirty(dir)));
    fs::remove(dir);
    EXPECT_TRUE(events.wait_for(deleted(dir)));
    // The watched directory itself.
    fs::remove(root / "watched");
    EXPECT_TRUE(events.wait_for(deleted(root / "watched")));
}

TEST_F(WatcherTest, DepthOfModesAndTwoSubscribers) {
    fs::create_directories(root / "sub");
    auto flat = watch(root, WatchMode::Flat);
    auto recursive = watch(root, WatchMode::Recursive);
    auto other = watch(root / "sub", WatchMode::Flat);
    Events f(flat), r(recursive), o(other);
    touch(root / "sub" / "deep");
    touch(root / "top");
    for (auto* e : {&f, &r}) EXPECT_TRUE(e->wait_for(dirty(root / "top")));
    EXPECT_TRUE(r.wait_for(dirty(root / "sub" / "deep")));
    EXPECT_TRUE(o.wait_for(dirty(root / "sub" / "deep")));
    // The deep file was written before the top one, so its event is past.
    EXPECT_FALSE(f.any_under(root / "sub" / "deep"));
    EXPECT_FALSE(o.any_under(root / "top"));
}

TEST_F(WatcherTest, PathGivenToTheNotifierOncePerUpgrade) {
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    auto& registry = watcher->registry();
    auto a1 = watch(root / "a", WatchMode::Flat);
    EXPECT_EQ(registry.watched_mode(root / "a"), WatchMode::Flat);
    auto a2 = watch(root / "a", WatchMode::Recursive);
    EXPECT_EQ(registry.watched_mode(root / "a"), WatchMode::Recursive);
    auto b1 = watch(root / "b", WatchMode::Recursive);
    auto b2 = watch(root / "b", WatchMode::Flat);
    EXPECT_EQ(registry.watched_mode(root / "b"), WatchMode::Recursive);
    EXPECT_EQ(registry.subscription_count(), 4u);
}

TEST_F(WatcherTest, SymbolicLinkIsWatchedUnderItsTarget) {
    fs::create_directory(root / "target");
    fs::create_directory_symlink(root / "target", root / "link");
    auto sub = watch(root / "link", WatchMode::Flat);
    EXPECT_EQ(sub.path, root / "target");
    Events events(sub);
    touch(root / "link" / "f");
    EXPECT_TRUE(events.wait_for(dirty(root / "target" / "f")));
}

TEST_F(WatcherTest, PathCreatedLaterIsToldOnceThenWatched) {
    const std::pair<const char*, WatchMode> cases[] = {{"x/y/z", WatchMode::Flat}, {"p/q", WatchMode::Recursive}};
    for (auto [rel, mode] : cases) {
        SCOPED_TRACE(rel);
        auto target = root / rel;
        auto sub = watch(target, mode);
        EXPECT_EQ(sub.path, target);
        Events events(sub);
        // One level at a time: the watch has to move down each time.
        fs::path step = root;
        for (const auto& part : fs::path(rel)) {
            step /= part;
            fs::create_directory(step);
        }
        ASSERT_TRUE(events.wait_for(dirty(target)));
        fs::create_directory(target / "inner");
        touch(target / "inner" / "f");
        touch(target / "g");
        EXPECT_TRUE(events.wait_for(dirty(target / "g")));
        if (mode == WatchMode::Recursive) {
            EXPECT_TRUE(events.wait_for(dirty(target / "inner" / "f")));
        }
        // Told first, before any routed event. The creation's own raw event may
        // still be routed to the new entry after that, as a second Dirty.
        EXPECT_EQ(events.seen().front(), dirty(target));
        EXPECT_GE(events.count(dirty(target)), 1u);
        // The ancestors' own changes are never passed on.
        for (const auto& e : events.seen()) EXPECT_TRUE(wox::watch::path_starts_with(e.path, target)) << e.path;
    }
}

TEST_F(WatcherTest, WaitingSubscriptionDroppedBeforeThePathAppears) {
    {
        auto sub = watch(root / "never" / "there", WatchMode::Flat);
        EXPECT_EQ(watcher->registry().subscription_count(), 1u);
    }
    EXPECT_EQ(watcher->registry().subscription_count(), 0u);
    // Creating the path later registers nothing: the waiting task is gone.
    fs::create_directories(root / "never" / "there");
    touch(root / "never" / "there" / "f");
    auto probe = watch(root, WatchMode::Flat);
    Events events(probe);
    touch(root / "marker");
    ASSERT_TRUE(events.wait_for(dirty(root / "marker")));
    EXPECT_EQ(watcher->registry().subscription_count(), 1u);
}

TEST_F(WatcherTest, DroppingASubscriptionRemovesItsRouting) {
    auto kept = watch(root, WatchMode::Flat);
    {
        auto dropped = watch(root, WatchMode::Recursive);
        EXPECT_EQ(watcher->registry().route(dirty(root / "a" / "b")), 1u);
        EXPECT_EQ(watcher->registry().route(dirty(root / "a")), 2u);
    }
    EXPECT_EQ(watcher->registry().subscription_count(), 1u);
    EXPECT_EQ(watcher->registry().route(dirty(root / "a" / "b")), 0u);
    EXPECT_EQ(watcher->registry().route(dirty(root / "a")), 1u);
}

TEST_F(WatcherTest, DeletedAndRecreatedDirectoryIsStillWatched) {
    auto dir = root / "d";
    fs::create_directories(dir);
    auto sub = watch(dir, WatchMode::Flat);
    Events events(sub);
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(dir);
        ASSERT_TRUE(events.wait_for(deleted(dir)));
        fs::create_directory(dir);
        auto file = dir / ("f" + std::to_string(round));
        touch(file);
        EXPECT_TRUE(events.wait_for(dirty(file))) << round;
    }
}

TEST_F(WatcherTest, FilesInANewSubdirectoryCreatedBeforeItsWatchAreReported) {
    auto sub = watch(root, WatchMode::Recursive);
    Events events(sub);
    for (int i = 0; i < 10; ++i) {
        auto dir = root / ("d" + std::to_string(i)) / "inner";
        fs::create_directories(dir);
        touch(dir / "f");
    }
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(events.wait_for(dirty(root / ("d" + std::to_string(i)) / "inner" / "f")));
}

TEST_F(WatcherTest, ClosedSubscriberDoesNotStopTheOthers) {
    auto gone = watch(root, WatchMode::Flat);
    auto kept = watch(root, WatchMode::Flat);
    gone.receiver.reset();
    Events events(kept);
    touch(root / "f");
    EXPECT_TRUE(events.wait_for(dirty(root / "f")));
}

// A subscriber that stops reading has its queue fill up: that subscription
// alone is dropped from routing (told once, through its overflow lifetime and
// a warning), while one that keeps reading goes on receiving.
TEST_F(WatcherTest, ASubscriberThatFallsBehindIsDroppedAlone) {
    constexpr size_t kCapacity = 16;
    LogCapture logs(wox::log::Filter{wox::log::Level::Warn, {}});
    auto created = Watcher::create({}, runtime.context().get_executor(), kCapacity);
    ASSERT_TRUE(created.ok());
    auto w = std::move(created).value();
    auto slow = w->watch(root, WatchMode::Flat).value();
    auto kept = w->watch(root, WatchMode::Flat).value();
    Events events(kept);
    int n = 0;
    // A file written gives at least one event; one at a time, so the reader
    // of `kept` is never far behind.
    for (; n < int(kCapacity) + 1 || !slow.overflow->is_terminated(); ++n) {
        ASSERT_LT(n, 1000);
        touch(root / std::to_string(n));
        ASSERT_TRUE(events.wait_for(dirty(root / std::to_string(n)))) << n;
    }
    EXPECT_FALSE(kept.overflow->is_terminated());
    EXPECT_EQ(w->registry().subscription_count(), 1u);
    // What was queued before the overflow is still there, then the end.
    size_t queued = 0;
    while (slow.receiver.try_recv()) ++queued;
    EXPECT_EQ(queued, kCapacity);
    EXPECT_TRUE(slow.receiver.is_ended());

    touch(root / "after");
    EXPECT_TRUE(events.wait_for(dirty(root / "after")));
    EXPECT_FALSE(kept.overflow->is_terminated());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning watch::watcher: Subscriber's queue is overflown, "
                                                     "closing watch of " + root.string()});
}

// A recursive registration walks its whole tree; routing to the other
// subscriptions must go on meanwhile, not wait for the walk.
TEST_F(WatcherTest, OtherSubscriptionsGetEventsDuringALargeRecursiveRegistration) {
    auto big = root / "big";
    fs::create_directory(big);
    for (int i = 0; i < 20; ++i) {
        auto group = big / std::to_string(i);
        ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
        for (int j = 0; j < 1000; ++j) ASSERT_EQ(::mkdir((group / std::to_string(j)).c_str(), 0755), 0);
    }
    fs::create_directory(root / "small");
    auto small = watch(root / "small", WatchMode::Flat);

    std::atomic<bool> registered{false};
    std::thread registration([&] {
        auto s = watcher->watch(big, WatchMode::Recursive);
        EXPECT_TRUE(s.ok());
        registered = true;
    });
    ASSERT_TRUE(eventually([&] { return watcher->registry().subscription_count() == 2 || registered; }));
    bool delivered_during = false;
    for (int n = 0; !registered && !delivered_during; ++n) {
        touch(root / "small" / std::to_string(n));
        std::this_thread::sleep_for(1ms);
        delivered_during = sub_has_event(small) && !registered;
    }
    registration.join();
    EXPECT_TRUE(delivered_during);
}

TEST_F(WatcherTest, Failures) {
    auto& registry = watcher->registry();
    auto relative = watcher->watch("no-such-dir-anywhere/x", WatchMode::Flat);
    ASSERT_FALSE(relative.ok());

    // A registration the notifier refuses leaves nothing behind.
    auto [sender, receiver] = wox::util::unbounded_channel<WatchEvent>();
    wox::util::LifetimeDef owner;
    auto missing = root / "missing";
    auto refused = registry.register_subscription(missing, WatchMode::Flat, owner.lifetime(), sender);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "failed to watch " + missing.string());
    EXPECT_EQ(refused.error().innermost().os_error(), ENOENT);
    EXPECT_EQ(registry.subscription_count(), 0u);
    EXPECT_FALSE(registry.watched_mode(missing));
}

TEST_F(WatcherTest, IgnoredPrefixesAreNotRouted) {
    auto created = Watcher::create({root / "skip/"}, runtime.context().get_executor());
    ASSERT_TRUE(created.ok());
    auto w = std::move(created).value();
    fs::create_directory(root / "skip");
    fs::create_directory(root / "skipped");
    auto sub = w->watch(root, WatchMode::Recursive);
    ASSERT_TRUE(sub.ok());
    Events events(sub.value());
    touch(root / "skip" / "f");
    touch(root / "skipped" / "f");
    EXPECT_TRUE(events.wait_for(dirty(root / "skipped" / "f")));
    EXPECT_FALSE(events.any_under(root / "skip"));
}

TEST_F(WatcherTest, LogLines) {
    LogCapture logs;
    auto missing = root / "later";
    const std::string r = root.string(), m = missing.string(), s = (root / "sibling").string();
    const std::string prefix = "trace watch::watcher: ";
    {
        auto sub = watch(root, WatchMode::Flat);
        auto waiting = watch(missing, WatchMode::Recursive);
        Events events(sub), w(waiting);
        fs::create_directory(root / "sibling");
        ASSERT_TRUE(eventually([&] {
            return logs.contains(prefix + "While waiting for [" + m + "] got event Dirty { path: \"" + s + "\" }");
        }));
        fs::create_directory(missing);
        ASSERT_TRUE(w.wait_for(dirty(missing)));
        ASSERT_TRUE(events.wait_for(dirty(missing)));
    }
    for (const std::string& line : {
             "Watch [" + r + "] [Flat]",
             "Watch non-existing [" + m + "]",
             "Waiting for [" + m + "], watch [" + r + "] for now",
             "Received raw event RawEvent { kind: Create, dir: true, paths: [\"" + m + "\"] }",
             "Routing event Dirty { path: \"" + s + "\" } to subscribers, 2 candidates found",
             "Found out [" + m + "] exists",
         }) {
        EXPECT_TRUE(logs.contains(prefix + line)) << line;
    }
    // Followed by the time taken.
    for (const std::string& start : {"Watching [" + r + "] in [Flat] mode took ",
                                     "Watching [" + m + "] in [Recursive] mode took "}) {
        EXPECT_GE(logs.count_containing(prefix + start), 1u) << start;
    }
}

}  // namespace watcher_test

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "logging/log.h"
#include "logging/tests/log_capture.h"
#include "watch/notifier.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wox::watch::Notifier;
using wox::watch::NotifyError;
using wox::watch::RawEvent;
using wox::watch::RawKind;
using wox::watch::RawNotification;

namespace {

struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "notifier-XXXXXX").string();
        path = fs::path(::mkdtemp(tmpl.data()));
        path = fs::canonical(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void touch(const fs::path& p, const char* text = "x") { std::ofstream(p) << text; }

// Collects what the notifier hands over and lets a test wait for it.
class Collector {
public:
    Notifier::Handler handler() {
        return [this](std::vector<RawNotification>& batch) {
            std::lock_guard lock(mutex_);
            for (auto& n : batch) items_.push_back(std::move(n));
            cv_.notify_all();
        };
    }

    // Waits until some event names the path (with the kind, when given).
    bool wait_path(const fs::path& p, std::optional<RawKind> kind = std::nullopt, std::chrono::seconds deadline = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return seen_locked(p, kind); });
    }

    bool seen(const fs::path& p) {
        std::lock_guard lock(mutex_);
        return seen_locked(p, std::nullopt);
    }

    std::vector<RawEvent> events() {
        std::lock_guard lock(mutex_);
        std::vector<RawEvent> out;
        for (auto& n : items_)
            if (auto* e = std::get_if<RawEvent>(&n)) out.push_back(*e);
        return out;
    }

    std::vector<NotifyError> errors() {
        std::lock_guard lock(mutex_);
        std::vector<NotifyError> out;
        for (auto& n : items_)
            if (auto* e = std::get_if<NotifyError>(&n)) out.push_back(*e);
        return out;
    }

private:
    bool seen_locked(const fs::path& p, std::optional<RawKind> kind) {
        for (auto& n : items_) {
            auto* e = std::get_if<RawEvent>(&n);
            if (!e || (kind && e->kind != *kind)) continue;
            for (auto& path : e->paths)
                if (path == p.string()) return true;
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RawNotification> items_;
};

// A marker written last proves that everything before it was read.
void write_marker_and_wait(Collector& c, const fs::path& dir) {
    auto marker = dir / "zz-marker";
    touch(marker);
    ASSERT_TRUE(c.wait_path(marker)) << marker;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds deadline = 10s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::yield();
    }
    return pred();
}

struct NotifierTest : ::testing::Test {
    TempDir tmp;
    Collector collector;
    std::unique_ptr<Notifier> notifier;

    void SetUp() override {
        auto created = Notifier::create(collector.handler());
        ASSERT_TRUE(created.ok()) << created.error().chain_text();
        notifier = std::move(created).value();
    }
};

TEST_F(NotifierTest, FlatAndRecursiveWatchesCoverTheirDepth) {
    struct Case {
        bool recursive;
        bool deep_seen;
    };
    for (auto c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.recursive);
        auto root = tmp.path / (c.recursive ? "rec" : "flat");
        fs::create_directories(root / "sub");
        ASSERT_TRUE(notifier->watch(root.string(), c.recursive).ok());
        touch(root / "top");
        touch(root / "sub" / "deep");
        EXPECT_TRUE(collector.wait_path(root / "top", RawKind::Create));
        write_marker_and_wait(collector, root);
        if (c.recursive) continue;
        EXPECT_FALSE(collector.seen(root / "sub" / "deep"));
    }
}

TEST_F(NotifierTest, KindsOfChanges) {
    auto file = tmp.path / "f";
    touch(file);
    ASSERT_TRUE(notifier->watch(tmp.path.string(), false).ok());
    touch(file, "more");
    EXPECT_TRUE(collector.wait_path(file, RawKind::Modify));
    EXPECT_TRUE(collector.wait_path(file, RawKind::Access));  // closed after writing
    fs::permissions(file, fs::perms::owner_all);
    EXPECT_TRUE(collector.wait_path(file, RawKind::Attrib));
    fs::rename(file, tmp.path / "g");
    ASSERT_TRUE(collector.wait_path(tmp.path / "g", RawKind::Rename));
    bool paired = false;
    for (auto& e : collector.events())
        if (e.kind == RawKind::Rename && e.paths == std::vector<std::string>{file.string(), (tmp.path / "g").string()})
            paired = true;
    EXPECT_TRUE(paired) << "a rename inside one directory carries the old and the new path";
    fs::remove(tmp.path / "g");
    EXPECT_TRUE(collector.wait_path(tmp.path / "g", RawKind::Remove));
    fs::create_directory(tmp.path / "d");
    ASSERT_TRUE(collector.wait_path(tmp.path / "d", RawKind::Create));
    for (auto& e : collector.events()) {
        if (e.paths.front() == (tmp.path / "d").string()) {
            EXPECT_TRUE(e.is_dir);
        }
    }
}

TEST_F(NotifierTest, WatchedFileReportsItsOwnChanges) {
    auto file = tmp.path / "f";
    touch(file);
    ASSERT_TRUE(notifier->watch(file.string(), false).ok());
    touch(file, "changed");
    EXPECT_TRUE(collector.wait_path(file, RawKind::Modify));
    fs::remove(file);
    EXPECT_TRUE(collector.wait_path(file, RawKind::Remove));
}

TEST_F(NotifierTest, FilesCreatedInANewDirectoryBeforeItsWatchAreReported) {
    ASSERT_TRUE(notifier->watch(tmp.path.string(), true).ok());
    // Created as fast as possible: most of these exist before the new
    // directories are watched, so only the scan after the watch finds them.
    for (int i = 0; i < 20; ++i) {
        auto dir = tmp.path / ("d" + std::to_string(i));
        fs::create_directories(dir / "inner");
        touch(dir / "a");
        touch(dir / "inner" / "b");
    }
    for (int i = 0; i < 20; ++i) {
        auto dir = tmp.path / ("d" + std::to_string(i));
        EXPECT_TRUE(collector.wait_path(dir / "a")) << dir;
        EXPECT_TRUE(collector.wait_path(dir / "inner" / "b")) << dir;
    }
    // And the new directories are watched from now on.
    touch(tmp.path / "d7" / "inner" / "later");
    EXPECT_TRUE(collector.wait_path(tmp.path / "d7" / "inner" / "later", RawKind::Create));
}

TEST_F(NotifierTest, DeletedAndRecreatedDirectoriesAreWatchedAgain) {
    struct Case {
        const char* name;
        bool recursive;
        fs::path dir;  // the directory deleted and created again
    };
    auto flat_root = tmp.path / "flat";
    auto rec_root = tmp.path / "rec";
    fs::create_directories(flat_root);
    fs::create_directories(rec_root / "sub" / "deeper");
    const Case cases[] = {
        {"watched directory itself", false, flat_root},
        {"directory inside a recursive watch", true, rec_root / "sub"},
        {"recursively watched directory itself", true, rec_root},
    };
    ASSERT_TRUE(notifier->watch(flat_root.string(), false).ok());
    ASSERT_TRUE(notifier->watch(rec_root.string(), true).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            fs::remove_all(c.dir);
            ASSERT_TRUE(collector.wait_path(c.dir, RawKind::Remove));
            fs::create_directories(c.dir / "inner");
            ASSERT_TRUE(collector.wait_path(c.dir, RawKind::Create));
            auto probe = c.dir / ("probe" + std::to_string(round));
            touch(probe);
            EXPECT_TRUE(collector.wait_path(probe, RawKind::Create));
            if (!c.recursive) continue;
            auto deep = c.dir / "inner" / ("deep" + std::to_string(round));
            touch(deep);
            EXPECT_TRUE(collector.wait_path(deep, RawKind::Create));
        }
    }
}

TEST_F(NotifierTest, KernelWatchesOfRemovedDirectoriesAreDropped) {
    fs::create_directories(tmp.path / "a" / "b" / "c");
    fs::create_directories(tmp.path / "x");
    ASSERT_TRUE(notifier->watch(tmp.path.string(), true).ok());
    EXPECT_EQ(notifier->kernel_watch_count(), 5u);
    fs::remove_all(tmp.path / "a");
    EXPECT_TRUE(eventually([&] { return notifier->kernel_watch_count() == 2u; }));
}

TEST_F(NotifierTest, DirectoryMovedWithinATreeIsReportedUnderItsNewName) {
    fs::create_directories(tmp.path / "a" / "sub");
    ASSERT_TRUE(notifier->watch(tmp.path.string(), true).ok());
    fs::rename(tmp.path / "a", tmp.path / "b");
    ASSERT_TRUE(collector.wait_path(tmp.path / "b", RawKind::Rename));
    touch(tmp.path / "b" / "sub" / "f");
    EXPECT_TRUE(collector.wait_path(tmp.path / "b" / "sub" / "f", RawKind::Create));
    EXPECT_FALSE(collector.seen(tmp.path / "a" / "sub" / "f"));
}

TEST_F(NotifierTest, PathThatCannotBeWatchedFails) {
    auto missing = notifier->watch((tmp.path / "missing").string(), false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_error(), ENOENT);
    EXPECT_EQ(notifier->kernel_watch_count(), 0u);
}

TEST(NotifierDescriptors, AreCloseOnExec) {
    Collector collector;
    auto notifier = Notifier::create(collector.handler());
    ASSERT_TRUE(notifier.ok());
    int found = 0;
    for (auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec).string();
        if (target.find("inotify") == std::string::npos && target.find("eventfd") == std::string::npos) continue;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
        ++found;
    }
    EXPECT_GE(found, 2);
}

// Runs in a child with its own user namespace, whose inotify watch limit can
// be lowered without touching the machine's.
int watch_limit_child() {
    if (::unshare(CLONE_NEWUSER) != 0) return 77;
    int f = ::open("/proc/sys/user/max_inotify_watches", O_WRONLY);
    if (f < 0 || ::write(f, "3", 1) != 1) return 77;
    ::close(f);

    wox::log::testing::LogCapture logs(wox::log::Filter{wox::log::Level::Warn, {}});

    TempDir tmp;
    for (auto d : {"a", "b", "c", "d", "e"}) fs::create_directories(tmp.path / d);
    Collector collector;
    auto created = Notifier::create(collector.handler());
    if (!created.ok()) return 2;
    auto& n = *created.value();
    if (!n.watch(tmp.path.string(), true).ok()) return 3;  // the root fits, some below do not
    if (collector.errors().empty()) return 4;
    auto refused = n.watch((tmp.path / "e").string(), false);
    if (refused.ok() || refused.error().innermost().os_error() != ENOSPC) return 5;
    if (refused.error().chain_text().find("fs.inotify.max_user_watches") == std::string::npos) return 6;
    created.value().reset();
    auto lines = logs.lines();
    if (lines.size() != 1) return 9;  // once only
    if (lines[0].find("fs.inotify.max_user_watches") == std::string::npos) return 7;
    if (lines[0].rfind("warning watch::watcher: ", 0) != 0) return 8;
    return 0;
}

TEST(NotifierWatchLimit, RunningOutIsReportedOnceWithTheSettingToChange) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(watch_limit_child());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot enter a user namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// File-change notification on the kernel's inotify interface. Flat watches
// cover a path and its direct children; recursive ones also every directory
// below it, including directories created later. A watched path that is
// deleted is watched again as soon as it reappears. The notifier runs one
// thread of its own that reads the kernel's events and hands them to the
// handler; the handler may also be called from a thread inside watch().
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "watch/raw_event.h"

namespace wox::watch {

// The changes every kernel watch asks for.
inline constexpr uint32_t kInotifyMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                         IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_EXCL_UNLINK;

class Notifier {
public:
    // Takes what one read (or one watch call) found, in order; may move the
    // items out. Must be thread-safe and must not call back into the notifier.
    using Handler = std::function<void(std::vector<RawNotification>&)>;

    static util::Result<std::unique_ptr<Notifier>> create(Handler handler);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Watches the path (a file or a directory). Watching a path again only
    // adds what is missing, such as the directories below for a recursive
    // watch of a path watched flat before.
    util::Status watch(const std::string& path, bool recursive);

    // Kernel watches currently held.
    size_t kernel_watch_count() const;

private:
    struct KernelWatch {
        std::vector<std::string> paths;  // every path the watched object is known by
        bool recursive = false;          // directories created inside get watched too
        bool reported = false;           // false for watches that only wait for a lost path
        dev_t dev = 0;
        ino_t ino = 0;
    };
    using Out = std::vector<RawNotification>;

    Notifier(int inotify_fd, int wake_fd, Handler handler);
    void run();
    void read_events();
    void process(const std::vector<char>& buffer, size_t length, Out& out);
    void deliver(Out& out);

    util::Result<int> add_kernel_watch(const std::string& path, bool recursive, bool reported, bool only_dir);
    void add_tree(const std::string& root, bool recursive, bool reported, bool report_found, Out& out);
    struct Entry {
        std::string path;
        bool is_dir = false;
    };
    static std::vector<Entry> list_directory(const std::string& dir);
    void watch_children(std::vector<Entry>& entries, bool reported, std::vector<std::string>& pending, Out& out);
    void walk_tree(const std::string& root, Out& out);
    void drop_alias(int wd, const std::string& path, Out& out);
    void forget_watch(int wd, Out& out);
    void rewatch_or_wait(const std::string& root, Out& out);
    bool wait_for_root(const std::string& root, Out& out);
    void check_waiters(Out& out);
    void revalidate(int wd, Out& out);
    util::Error add_failure(const std::string& path, int errnum);

    const int fd_;
    const int wake_fd_;
    Handler handler_;

    mutable std::mutex mutex_;
    std::unordered_map<int, KernelWatch> watches_;
    std::map<std::string, int> by_path_;
    std::map<std::string, bool> roots_;           // paths asked for, and whether recursively
    std::map<std::string, std::string> waiting_;  // lost root -> ancestor watched for its return
    bool limit_logged_ = false;

    std::thread thread_;
};

}  // namespace wox::watch

#include "watch/notifier.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "logging/log.h"
#include "util/utf8.h"

namespace wox::watch {
namespace {

constexpr const char* kTarget = "watch::watcher";

std::string join(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string parent_of(const std::string& path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    auto slash = path.rfind('/', end);
    if (slash == std::string::npos) return {};
    auto keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? std::string("/") : path.substr(0, keep + 1);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_under(const std::string& path, const std::string& dir) {
    if (dir == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Whether the name still leads to the object, either as the symbolic link
// itself or through it.
bool names_object(const std::string& path, dev_t dev, ino_t ino) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

NotifyError walk_error(const util::Error& error, const std::string& path) {
    auto kind = error.innermost().os_error() == ENOSPC ? NotifyErrorKind::WatchLimit : NotifyErrorKind::Io;
    return NotifyError{kind, error.chain_text(), {path}};
}

}  // namespace

util::Result<std::unique_ptr<Notifier>> Notifier::create(Handler handler) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return util::Error::last_os_error().context("failed to create an inotify instance");
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        auto error = util::Error::last_os_error();
        ::close(fd);
        return std::move(error).context("failed to create an eventfd");
    }
    std::unique_ptr<Notifier> notifier(new Notifier(fd, wake, std::move(handler)));
    notifier->thread_ = std::thread([n = notifier.get()] { n->run(); });
    return notifier;
}

Notifier::Notifier(int inotify_fd, int wake_fd, Handler handler)
    : fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

Notifier::~Notifier() {
    uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
}

size_t Notifier::kernel_watch_count() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

util::Status Notifier::watch(const std::string& path, bool recursive) {
    Out out;
    bool walk;
    {
        std::lock_guard lock(mutex_);
        auto added = add_kernel_watch(path, recursive, true, false);
        if (!added) return std::move(added).error();
        auto& root = roots_[path];
        root = root || recursive;
        waiting_.erase(path);
        walk = recursive && watches_[added.value()].recursive;
    }
    if (walk) walk_tree(path, out);
    deliver(out);
    return {};
}

// Like add_tree for a fresh recursive watch, but the lock is taken per
// directory, not across the walk: the event thread goes on reading (and the
// kernel queue keeps draining) while a large tree is watched.
void Notifier::walk_tree(const std::string& root, Out& out) {
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        auto entries = list_directory(dir);
        std::lock_guard lock(mutex_);
        watch_children(entries, true, pending, out);
    }
}

util::Error Notifier::add_failure(const std::string& path, int errnum) {
    auto error = util::Error::sys(errnum);
    if (errnum != ENOSPC) return error;
    if (!limit_logged_) {
        limit_logged_ = true;
        LOG_WARN(kTarget,
                 "Out of inotify watches while watching [{}]: raise the system limit fs.inotify.max_user_watches "
                 "(sysctl -w fs.inotify.max_user_watches=<more>); changes below unwatched directories are missed",
                 util::lossy_utf8(path));
    }
    return std::move(error).context("inotify watch limit reached (fs.inotify.max_user_watches)");
}

util::Result<int> Notifier::add_kernel_watch(const std::string& path, bool recursive, bool reported, bool only_dir) {
    uint32_t mask = kInotifyMask | (only_dir ? IN_ONLYDIR | IN_DONT_FOLLOW : 0);
    int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return add_failure(path, errno);
    struct stat st {};
    if ((only_dir ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
        // Gone again already; the kernel reports the removal on its own.
        st = {};
    }

    // The path may have named another object whose removal is still queued.
    if (auto old = by_path_.find(path); old != by_path_.end() && old->second != wd) {
        auto& paths = watches_[old->second].paths;
        std::erase(paths, path);
    }

    auto [it, fresh] = watches_.try_emplace(wd);
    auto& w = it->second;
    if (fresh || w.dev != st.st_dev || w.ino != st.st_ino) {
        w.dev = st.st_dev;
        w.ino = st.st_ino;
    }
    if (!fresh) {
        // Names that no longer lead to this object (it was moved) are dropped.
        std::erase_if(w.paths, [&](const std::string& alias) {
            if (alias == path) return false;
            bool same = names_object(alias, w.dev, w.ino);
            if (!same) {
                auto b = by_path_.find(alias);
                if (b != by_path_.end() && b->second == wd) by_path_.erase(b);
            }
            return !same;
        });
    }
    if (std::find(w.paths.begin(), w.paths.end(), path) == w.paths.end()) w.paths.push_back(path);
    by_path_[path] = wd;
    w.recursive = w.recursive || (recursive && S_ISDIR(st.st_mode));
    w.reported = w.reported || reported;
    return wd;
}

std::vector<Notifier::Entry> Notifier::list_directory(const std::string& dir) {
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return entries;  // removed or unreadable: nothing below to watch
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string child = join(dir, e->d_name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(Entry{std::move(child), is_dir});
    }
    ::closedir(d);
    return entries;
}

void Notifier::watch_children(std::vector<Entry>& entries, bool reported, std::vector<std::string>& pending,
                              Out& out) {
    for (auto& entry : entries) {
        if (!entry.is_dir) continue;
        auto added = add_kernel_watch(entry.path, true, reported, true);
        if (added) {
            pending.push_back(std::move(entry.path));
        } else {
            auto errnum = added.error().innermost().os_error();
            if (errnum != ENOENT && errnum != ENOTDIR)
                out.emplace_back(std::in_place_type<NotifyError>, walk_error(added.error(), entry.path));
        }
    }
}

void Notifier::add_tree(const std::string& root, bool recursive, bool reported, bool report_found, Out& out) {
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        auto entries = list_directory(dir);
        if (report_found)
            for (const auto& entry : entries) out.push_back(RawEvent{RawKind::Create, entry.is_dir, {entry.path}});
        if (recursive) watch_children(entries, reported, pending, out);
    }
}

void Notifier::drop_alias(int wd, const std::string& path, Out& out) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    std::erase(it->second.paths, path);
    if (auto b = by_path_.find(path); b != by_path_.end() && b->second == wd) by_path_.erase(b);
    // Watches below the old name are stale too.
    std::vector<std::pair<std::string, int>> below;
    for (auto b = by_path_.upper_bound(path); b != by_path_.end() && is_under(b->first, path); ++b)
        below.emplace_back(b->first, b->second);
    if (it->second.paths.empty()) {
        ::inotify_rm_watch(fd_, wd);
        watches_.erase(it);
    }
    for (auto& [p, w] : below) drop_alias(w, p, out);
    if (roots_.count(path)) rewatch_or_wait(path, out);
}

void Notifier::forget_watch(int wd, Out& out) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    auto paths = std::move(it->second.paths);
    watches_.erase(it);
    for (const auto& p : paths) {
        if (auto b = by_path_.find(p); b != by_path_.end() && b->second == wd) by_path_.erase(b);
    }
    for (const auto& p : paths) {
        if (roots_.count(p)) rewatch_or_wait(p, out);
    }
    check_waiters(out);
}

void Notifier::rewatch_or_wait(const std::string& root, Out& out) {
    // Repeats while the nearest existing ancestor moves down: a directory
    // made on the way before its parent was watched sends no event.
    for (;;) {
        if (!wait_for_root(root, out)) return;
    }
}

bool Notifier::wait_for_root(const std::string& root, Out& out) {
    if (exists(root)) {
        bool recursive = roots_[root];
        auto added = add_kernel_watch(root, recursive, true, false);
        if (!added) {
            out.emplace_back(std::in_place_type<NotifyError>, walk_error(added.error(), root));
            return false;
        }
        waiting_.erase(root);
        struct stat st;
        bool is_dir = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // It came back: report it and whatever was created in it meanwhile.
        out.push_back(RawEvent{RawKind::Create, is_dir, {root}});
        if (is_dir) add_tree(root, recursive, true, true, out);
        return false;
    }
    std::string ancestor = parent_of(root);
    while (!ancestor.empty() && !exists(ancestor)) ancestor = parent_of(ancestor);
    if (ancestor.empty()) return false;
    auto& watched = waiting_[root];
    if (watched == ancestor && by_path_.count(ancestor)) return false;
    watched = ancestor;
    auto added = add_kernel_watch(ancestor, false, false, false);
    if (!added) {
        out.emplace_back(std::in_place_type<NotifyError>, walk_error(added.error(), ancestor));
        return false;
    }
    return true;
}

void Notifier::check_waiters(Out& out) {
    if (waiting_.empty()) return;
    std::vector<std::string> roots;
    for (const auto& [root, ancestor] : waiting_) roots.push_back(root);
    for (const auto& root : roots) {
        if (waiting_.count(root)) rewatch_or_wait(root, out);
    }
}

void Notifier::revalidate(int wd, Out& out) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    std::vector<std::string> stale;
    for (const auto& alias : it->second.paths)
        if (!names_object(alias, it->second.dev, it->second.ino)) stale.push_back(alias);
    for (const auto& alias : stale) drop_alias(wd, alias, out);
}

void Notifier::run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            Out out{NotifyError{NotifyErrorKind::Io, util::Error::last_os_error().message(), {}}};
            deliver(out);
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) read_events();
    }
}

void Notifier::read_events() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                Out out{NotifyError{NotifyErrorKind::Io, util::Error::last_os_error().message(), {}}};
                deliver(out);
            }
            return;
        }
        if (n == 0) return;
        Out out;
        {
            std::lock_guard lock(mutex_);
            process(buffer, static_cast<size_t>(n), out);
        }
        deliver(out);
    }
}

void Notifier::process(const std::vector<char>& buffer, size_t length, Out& out) {
    struct MovedFrom {
        uint32_t cookie;
        RawEvent event;
    };
    std::optional<MovedFrom> moved_from;
    auto flush_moved_from = [&] {
        if (moved_from) out.push_back(std::move(moved_from->event));
        moved_from.reset();
    };

    for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
        inotify_event ev;
        std::memcpy(&ev, buffer.data() + offset, sizeof ev);
        const char* name = buffer.data() + offset + sizeof ev;
        offset += sizeof ev + ev.len;
        bool named = ev.len > 0 && name[0] != '\0';
        bool is_dir = ev.mask & IN_ISDIR;

        if (!(ev.mask & IN_MOVED_TO)) flush_moved_from();
        if (ev.mask & IN_Q_OVERFLOW) {
            out.emplace_back(std::in_place_type<NotifyError>,
                             NotifyError{NotifyErrorKind::QueueOverflow, "inotify event queue overflowed", {}});
            continue;
        }
        if (ev.mask & IN_IGNORED) {
            // The kernel dropped the watch (its object is gone): forget it so
            // the path gets a fresh watch when it reappears.
            forget_watch(ev.wd, out);
            continue;
        }
        auto it = watches_.find(ev.wd);
        if (it == watches_.end()) continue;
        const std::vector<std::string> aliases = it->second.paths;
        const bool recursive = it->second.recursive;
        const bool reported = it->second.reported;

        if (!named) {
            // About the watched object itself; a parent's watch reports the
            // same change for paths that are not watched for their own sake.
            RawKind kind = RawKind::Other;
            if (ev.mask & IN_DELETE_SELF)
                kind = RawKind::Remove;
            else if (ev.mask & IN_MOVE_SELF)
                kind = RawKind::Rename;
            else if (ev.mask & IN_MODIFY)
                kind = RawKind::Modify;
            else if (ev.mask & IN_ATTRIB)
                kind = RawKind::Attrib;
            else if (ev.mask & IN_CLOSE_WRITE)
                kind = RawKind::Access;
            RawEvent event{kind, is_dir, {}};
            for (const auto& alias : aliases)
                if (roots_.count(alias)) event.paths.push_back(alias);
            if (reported && !event.paths.empty()) out.push_back(std::move(event));
            if (ev.mask & IN_MOVE_SELF) revalidate(ev.wd, out);
            continue;
        }

        std::vector<std::string> paths;
        for (const auto& alias : aliases) paths.push_back(join(alias, name));

        if (ev.mask & IN_MOVED_FROM) {
            moved_from = MovedFrom{ev.cookie, RawEvent{RawKind::Rename, is_dir, paths}};
            if (!reported) moved_from.reset();
            continue;
        }
        RawEvent event{RawKind::Other, is_dir, paths};
        if (ev.mask & IN_MOVED_TO) {
            event.kind = RawKind::Rename;
            if (moved_from && moved_from->cookie == ev.cookie) {
                auto from = std::move(moved_from->event.paths);
                moved_from.reset();
                from.insert(from.end(), paths.begin(), paths.end());
                event.paths = std::move(from);
            }
            flush_moved_from();
        } else if (ev.mask & IN_CREATE) {
            event.kind = RawKind::Create;
        } else if (ev.mask & IN_DELETE) {
            event.kind = RawKind::Remove;
        } else if (ev.mask & IN_MODIFY) {
            event.kind = RawKind::Modify;
        } else if (ev.mask & IN_ATTRIB) {
            event.kind = RawKind::Attrib;
        } else if (ev.mask & IN_CLOSE_WRITE) {
            event.kind = RawKind::Access;
        }
        if (reported) out.push_back(std::move(event));

        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            if (is_dir && recursive) {
                // Watch first, then look inside: whatever was created before
                // the watch existed is found by the scan, the rest by the watch.
                for (const auto& child : paths) {
                    auto added = add_kernel_watch(child, true, reported, true);
                    if (added) {
                        add_tree(child, true, reported, reported, out);
                    } else {
                        auto errnum = added.error().innermost().os_error();
                        if (errnum != ENOENT && errnum != ENOTDIR)
                            out.emplace_back(std::in_place_type<NotifyError>, walk_error(added.error(), child));
                    }
                }
            }
            check_waiters(out);
        }
    }
    flush_moved_from();
}

void Notifier::deliver(Out& out) {
    if (!out.empty()) handler_(out);
    out.clear();
}

}  // namespace wox::watch

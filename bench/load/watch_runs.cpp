#include "watch_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "apis/protocol_path.h"
#include "calls.h"
#include "peer.h"
#include "watch/notifier.h"

namespace woxbench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kGrant = 100;
constexpr std::uint32_t kLow = 10;
constexpr std::uint64_t kFanOut = 10;
// No event for this long after the burst: the rest was lost.
constexpr auto kQuiet = 1s;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string file_name(const std::string& dir, std::uint64_t i) { return fmt::format("{}/f{}", dir, i); }

// Creates the burst's files one after another; `done` is set after the last.
void create_files(const std::string& dir, std::uint64_t files, std::atomic<bool>& done) {
    for (std::uint64_t i = 0; i < files; ++i) {
        const std::string path = file_name(dir, i);
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
        ::close(fd);
    }
    done = true;
}

// The creator thread's failure, if any, surfaces in the measuring thread.
class Creator {
public:
    Creator(const std::string& dir, std::uint64_t files) {
        start_ = Clock::now();
        thread_ = std::thread([this, dir, files] {
            try {
                create_files(dir, files, done_);
            } catch (...) {
                error_ = std::current_exception();
                done_ = true;
            }
        });
    }
    ~Creator() {
        if (thread_.joinable()) thread_.join();
    }
    Clock::time_point start() const { return start_; }
    bool done() const { return done_; }
    void finish() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    Clock::time_point start_;
    std::atomic<bool> done_{false};
    std::exception_ptr error_;
    std::thread thread_;
};

BurstFigures figures(std::uint64_t created, std::uint64_t delivered, Clock::time_point start, Clock::time_point last) {
    BurstFigures f;
    f.created = created;
    f.delivered = delivered;
    if (delivered > 0) f.per_second = double(delivered) / seconds_between(start, last);
    return f;
}

// getPlatform on its own connection from a thread of its own until stopped.
class LatencyProbe {
public:
    explicit LatencyProbe(Peer& peer) : thread_([this, &peer] {
        try {
            latencies_ = calls_until(peer, stop_);
        } catch (...) {
            error_ = std::current_exception();
        }
    }) {}
    ~LatencyProbe() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<float> stop() {
        stop_ = true;
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        std::sort(latencies_.begin(), latencies_.end());
        return std::move(latencies_);
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<float> latencies_;
    std::exception_ptr error_;
    std::thread thread_;
};

Json wire_path(const std::string& native) {
    auto path = wox::apis::ProtocolPath::from_native(native);
    if (!path) throw std::runtime_error("not a wire path: " + native);
    return Json(*path);
}

}  // namespace

std::vector<std::string> make_tree(const std::string& root, std::uint64_t count) {
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error(fmt::format("cannot create {}: {}", root, std::strerror(errno)));
    std::deque<std::string> open{root};
    std::vector<std::string> leaves;
    std::uint64_t made = 0;
    while (made < count) {
        std::string parent = std::move(open.front());
        open.pop_front();
        for (std::uint64_t i = 0; i < kFanOut && made < count; ++i, ++made) {
            std::string dir = fmt::format("{}/d{}", parent, i);
            if (::mkdir(dir.c_str(), 0755) != 0)
                throw std::runtime_error(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
            open.push_back(std::move(dir));
        }
    }
    // Whatever is still open has no directory below it.
    leaves.assign(open.begin(), open.end());
    return leaves;
}

void clear_burst(const std::string& burst_dir, std::uint64_t files) {
    for (std::uint64_t i = 0; i < files; ++i) ::unlink(file_name(burst_dir, i).c_str());
    ::unlink((burst_dir + "/end").c_str());
}

WatchRun daemon_watch(std::uint16_t port, const std::string& instance, const std::string& root,
                      const std::string& burst_dir, std::uint64_t files, double idle_seconds) {
    Peer watcher(port, instance), caller(port, instance);
    WatchRun run;

    std::vector<float> idle;
    {
        LatencyProbe probe(caller);
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
        idle = probe.stop();
    }

    const std::string id = "watch", stream = "watchs";
    std::vector<float> busy;
    {
        LatencyProbe probe(caller);
        const auto start = Clock::now();
        watcher.send_call(id, "orchard.api.WatchApi", "watchRecursively",
                          {{"path", wire_path(root)}, {"stream", stream}});
        watcher.send_next(stream, kGrant);
        for (;;) {
            const Incoming& in = watcher.next();
            if (in.id != id) continue;
            if (in.kind == Incoming::Kind::CallFailure) throw std::runtime_error("watchRecursively: " + in.payload.dump());
            if (in.kind == Incoming::Kind::CallResult) break;
        }
        run.registration.seconds = seconds_between(start, Clock::now());
        busy = probe.stop();
    }
    run.registration.idle_p99_us = quantile(idle, 0.99);
    run.registration.busy_p99_us = quantile(busy, 0.99);
    run.registration.idle_calls = idle.size();
    run.registration.busy_calls = busy.size();

    // The burst: every Dirty item of the stream counts; credit as the
    // daemon's own pump grants it. A marker file made once the events stop
    // coming ends the wait when some were lost.
    const std::string quoted_stream = "\\\"" + stream + "\\\"";
    std::uint32_t credit = kGrant;
    std::uint64_t delivered = 0;
    std::atomic<std::uint64_t> seen{0};
    std::atomic<bool> marker_made{false}, finished{false};
    Clock::time_point last;
    Creator creator(burst_dir, files);
    std::thread marker([&] {
        while (!creator.done()) std::this_thread::sleep_for(10ms);
        std::uint64_t before = seen;
        while (!finished) {
            std::this_thread::sleep_for(kQuiet);
            if (finished || seen != before) {
                before = seen;
                continue;
            }
            int fd = ::open((burst_dir + "/end").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            marker_made = true;
            return;
        }
    });
    try {
        while (delivered < files) {
            std::string_view text = watcher.read_text();
            if (text.find(quoted_stream) == std::string_view::npos) continue;
            if (text.find("stream_closed") != std::string_view::npos)
                throw std::runtime_error(fmt::format("the watch stream ended: {}", text));
            if (text.find("stream_data") == std::string_view::npos) continue;
            if (marker_made && text.find("\\\"end\\\"") != std::string_view::npos) break;
            if (text.find("Dirty") == std::string_view::npos) continue;
            last = Clock::now();
            ++delivered;
            seen = delivered;
            if (--credit < kLow) {
                watcher.send_next(stream, kGrant);
                credit += kGrant;
            }
        }
    } catch (...) {
        finished = true;
        marker.join();
        throw;
    }
    finished = true;
    marker.join();
    creator.finish();
    run.burst = figures(files, delivered, creator.start(), last);
    watcher.send_closed(stream);
    return run;
}

BurstFigures bare_inotify_burst(const std::string& burst_dir, std::uint64_t files) {
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("inotify_init1: {}", std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::inotify_add_watch(fd, burst_dir.c_str(), wox::watch::kInotifyMask) < 0)
        throw std::runtime_error(fmt::format("inotify_add_watch {}: {}", burst_dir, std::strerror(errno)));
    std::vector<char> buffer(64 * 1024);
    std::uint64_t delivered = 0;
    Clock::time_point last;
    Creator creator(burst_dir, files);
    while (delivered < files) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, int(std::chrono::milliseconds(kQuiet).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (creator.done()) break;  // the rest was lost
            continue;
        }
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(fmt::format("reading inotify: {}", std::strerror(errno)));
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buffer.data() + at, sizeof ev);
            at += ssize_t(sizeof ev + ev.len);
            if (ev.mask & IN_CREATE) {
                ++delivered;
                last = Clock::now();
            }
        }
    }
    creator.finish();
    return figures(files, delivered, creator.start(), last);
}

}  // namespace woxbench

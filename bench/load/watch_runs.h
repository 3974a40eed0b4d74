// The file-watch service under a large tree: how long a recursive watch of
// it takes to register, what that does to the call latency of another
// connection, and how fast the events of a burst of file creations reach a
// client, next to a bare inotify reader of the same burst.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace woxbench {

// A tree of `count` directories below `root` (ten to a directory, breadth
// first); returns the leaves, deepest last.
std::vector<std::string> make_tree(const std::string& root, std::uint64_t count);

struct RegistrationFigures {
    double seconds = 0;     // from the call to its answer
    double idle_p99_us = 0;  // getPlatform on another connection, nothing else going on
    double busy_p99_us = 0;  // the same while the registration runs
    std::size_t idle_calls = 0;
    std::size_t busy_calls = 0;
};

struct BurstFigures {
    double per_second = 0;  // events delivered over the time from the first creation to the last event
    std::uint64_t delivered = 0;
    std::uint64_t created = 0;
};

// Runs against a freshly started daemon: first getPlatform for `idle_seconds`
// on its own, then watchRecursively of `root` with the same loop beside it,
// then `files` files created in `burst_dir` (a directory of the tree, empty)
// with the watch stream's events counted as they arrive. Throws when the
// daemon fails a call or ends the stream.
struct WatchRun {
    RegistrationFigures registration;
    BurstFigures burst;
};
WatchRun daemon_watch(std::uint16_t port, const std::string& instance, const std::string& root,
                      const std::string& burst_dir, std::uint64_t files, double idle_seconds);

// The same burst seen by a bare inotify reader of `burst_dir`, with the mask
// the daemon uses.
BurstFigures bare_inotify_burst(const std::string& burst_dir, std::uint64_t files);

// Removes the files a burst made.
void clear_burst(const std::string& burst_dir, std::uint64_t files);

}  // namespace woxbench

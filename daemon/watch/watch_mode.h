// How much of the tree under a subscribed path is of interest, and the
// matching of event paths against subscribed paths. Paths are compared by
// whole components: a trailing slash makes no difference and /a/bc does not
// start with /a/b.
#pragma once

#include <cstdint>
#include <filesystem>

namespace wox::watch {

// Ordered by strength: a platform watch made for a stronger mode serves a
// weaker one.
enum class WatchMode : uint8_t { One = 0, Flat = 1, Recursive = 2 };

const char* debug_name(WatchMode mode) noexcept;

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` is `prefix` or lies below it.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Whether an event about `event_path` concerns a subscription to
// `subscribed` in this mode: One the path itself, Flat also its direct
// children, Recursive everything below.
bool mode_matches(WatchMode mode, const std::filesystem::path& subscribed, const std::filesystem::path& event_path);

}  // namespace wox::watch

#include "watch/watch_mode.h"

#include <string_view>
#include <vector>

namespace wox::watch {
namespace {

struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

Components split(const std::filesystem::path& path) {
    std::string_view text = path.native();
    Components c;
    c.absolute = !text.empty() && text.front() == '/';
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('/', i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) c.parts.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return c;
}

// Whether the first `count` components of `path` are exactly `prefix`.
bool prefix_of(const Components& prefix, const Components& path, size_t count) {
    if (prefix.absolute != path.absolute || prefix.parts.size() != count || path.parts.size() < count) return false;
    for (size_t i = 0; i < count; ++i)
        if (prefix.parts[i] != path.parts[i]) return false;
    return true;
}

}  // namespace

const char* debug_name(WatchMode mode) noexcept {
    switch (mode) {
        case WatchMode::One: return "One";
        case WatchMode::Flat: return "Flat";
        case WatchMode::Recursive: break;
    }
    return "Recursive";
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ca = split(a), cb = split(b);
    return prefix_of(ca, cb, cb.parts.size());
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto cp = split(prefix);
    return prefix_of(cp, split(path), cp.parts.size());
}

bool mode_matches(WatchMode mode, const std::filesystem::path& subscribed, const std::filesystem::path& event_path) {
    auto s = split(subscribed), e = split(event_path);
    switch (mode) {
        case WatchMode::One: return prefix_of(s, e, e.parts.size());
        case WatchMode::Flat:
            return prefix_of(s, e, e.parts.size()) || (!e.parts.empty() && prefix_of(s, e, e.parts.size() - 1));
        case WatchMode::Recursive: return prefix_of(s, e, s.parts.size());
    }
    return false;
}

}  // namespace wox::watch

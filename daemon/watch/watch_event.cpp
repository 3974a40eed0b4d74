#include "watch/watch_event.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace wox::watch {

std::string debug_string(const WatchEvent& event) {
    return fmt::format("{} {{ path: {:?} }}", event.kind == WatchEvent::Kind::Dirty ? "Dirty" : "Deleted",
                       util::lossy_utf8(event.path.native()));
}

}  // namespace wox::watch

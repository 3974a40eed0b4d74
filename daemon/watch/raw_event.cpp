#include "watch/raw_event.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace wox::watch {
namespace {

std::string debug_paths(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:?}", util::lossy_utf8(paths[i]));
    }
    out += "]";
    return out;
}

}  // namespace

const char* raw_kind_name(RawKind kind) noexcept {
    switch (kind) {
        case RawKind::Access: return "Access";
        case RawKind::Create: return "Create";
        case RawKind::Modify: return "Modify";
        case RawKind::Attrib: return "Attrib";
        case RawKind::Remove: return "Remove";
        case RawKind::Rename: return "Rename";
        case RawKind::Other: break;
    }
    return "Other";
}

const char* notify_error_kind_name(NotifyErrorKind kind) noexcept {
    switch (kind) {
        case NotifyErrorKind::Io: return "Io";
        case NotifyErrorKind::WatchLimit: return "WatchLimit";
        case NotifyErrorKind::QueueOverflow: break;
    }
    return "QueueOverflow";
}

std::string debug_string(const RawEvent& event) {
    return fmt::format("RawEvent {{ kind: {}, dir: {}, paths: {} }}", raw_kind_name(event.kind), event.is_dir,
                       debug_paths(event.paths));
}

std::string debug_string(const NotifyError& error) {
    return fmt::format("NotifyError {{ kind: {}, message: {:?}, paths: {} }}", notify_error_kind_name(error.kind),
                       util::lossy_utf8(error.message), debug_paths(error.paths));
}

}  // namespace wox::watch

#include "exec/debug_text.h"

#include <fmt/format.h>

#include "util/debug_text.h"
#include "util/utf8.h"

namespace wox::exec {

std::string debug_quote(std::string_view raw) { return util::debug_quoted(util::lossy_utf8(raw)); }

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    out += "]";
    return out;
}

std::string debug_map(const std::map<std::string, std::string>& entries) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : entries) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(name);
        out += ": ";
        out += debug_quote(value);
    }
    out += "}";
    return out;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

std::string debug_utf8_outcome(std::string_view bytes) {
    auto error = util::first_utf8_error(bytes);
    if (!error) return "Ok(" + debug_quote(bytes) + ")";
    if (!error->error_len) return fmt::format("Err(Utf8Error {{ valid_up_to: {}, error_len: None }})", error->valid_up_to);
    return fmt::format("Err(Utf8Error {{ valid_up_to: {}, error_len: Some({}) }})", error->valid_up_to, *error->error_len);
}

}  // namespace wox::exec

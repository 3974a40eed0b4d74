#include "exec/debug_text.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace wox::exec {
namespace {

// Scans the UTF-8 sequence at the start of bytes (not empty). Returns its
// length when well-formed; else 0 with *bad_len the length of the ill-formed
// prefix (at least 1), or *bad_len 0 when the bytes end inside the sequence.
std::size_t scan_sequence(std::string_view bytes, std::size_t* bad_len) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        *bad_len = 1;
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= bytes.size()) {
            *bad_len = 0;
            return 0;
        }
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
            *bad_len = i;
            return 0;
        }
    }
    return need;
}

}  // namespace

std::string debug_quote(std::string_view raw) {
    std::string text = util::lossy_utf8(raw);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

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
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t bad_len = 0;
        std::size_t n = scan_sequence(bytes.substr(at), &bad_len);
        if (n == 0) {
            if (bad_len == 0) return fmt::format("Err(Utf8Error {{ valid_up_to: {}, error_len: None }})", at);
            return fmt::format("Err(Utf8Error {{ valid_up_to: {}, error_len: Some({}) }})", at, bad_len);
        }
        at += n;
    }
    return "Ok(" + debug_quote(bytes) + ")";
}

}  // namespace wox::exec

#include "util/utf8.h"

namespace wox::util {
namespace {

// Length of the well-formed sequence starting at i, or 0 when ill-formed; on
// 0, `bad` receives how many bytes form the maximal ill-formed subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad, bool* truncated = nullptr) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    bad = 1;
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
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            if (truncated) *truncated = true;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        bad = k + 1;
    }
    return need;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
    if (bytes.empty()) return 0;
    std::size_t bad;
    return sequence_length(bytes, 0, bad);
}

std::optional<Utf8Error> first_utf8_error(std::string_view bytes) noexcept {
    std::size_t bad;
    for (std::size_t i = 0; i < bytes.size();) {
        bool truncated = false;
        std::size_t n = sequence_length(bytes, i, bad, &truncated);
        if (n == 0) return Utf8Error{i, truncated ? std::nullopt : std::optional<std::size_t>(bad)};
        i += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t bad;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t bad;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace wox::util

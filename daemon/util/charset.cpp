#include "util/charset.h"

#include <array>
#include <utility>

namespace wox::util {
namespace {

struct Signature {
    std::string_view bytes;
    const char* name;
};

// Tested in this order: the UTF-32 little-endian mark begins like UTF-16's.
constexpr std::array<Signature, 5> kSignatures{{
    {std::string_view("\xEF\xBB\xBF", 3), "UTF-8"},
    {std::string_view("\xFF\xFE\x00\x00", 4), "UTF-32LE"},
    {std::string_view("\x00\x00\xFE\xFF", 4), "UTF-32BE"},
    {std::string_view("\xFF\xFE", 2), "UTF-16LE"},
    {std::string_view("\xFE\xFF", 2), "UTF-16BE"},
}};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes a lead byte looks ahead at.
std::size_t lookahead(unsigned char b) {
    if (b >= 0xC0 && b <= 0xDF) return 1;
    if (b >= 0xE0 && b <= 0xEF) return 2;
    if (b >= 0xF0 && b <= 0xF7) return 3;
    return 0;
}

}  // namespace

CharsetDetector::CharsetDetector(std::string fallback) : fallback_(std::move(fallback)) {}

bool CharsetDetector::feed(std::string_view chunk) {
    if (verdict_) return true;
    pending_.append(chunk);
    scan(false);
    return verdict_.has_value();
}

CharsetVerdict CharsetDetector::finish() {
    if (!verdict_) scan(true);
    if (!verdict_) {
        verdict_ = multi_byte_seen_ ? CharsetVerdict{CharsetVerdict::Kind::Named, "UTF-8"}
                                    : CharsetVerdict{CharsetVerdict::Kind::Plain, {}};
    }
    return *verdict_;
}

void CharsetDetector::scan(bool at_end) {
    const std::string_view s = pending_;
    if (!signature_checked_) {
        // A four-byte signature can only be told from a two-byte one with four bytes in hand.
        if (!at_end && s.size() < 4) return;
        signature_checked_ = true;
        for (const auto& sig : kSignatures) {
            if (s.starts_with(sig.bytes)) {
                verdict_ = CharsetVerdict{CharsetVerdict::Kind::Named, sig.name};
                return;
            }
        }
        if (s.empty()) return;
    }
    // Past the end of the content a byte reads as 0.
    auto at = [&](std::size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    auto fallback = [&] { verdict_ = CharsetVerdict{CharsetVerdict::Kind::Fallback, fallback_}; };

    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = at(i);
        if (!at_end && i + lookahead(b) >= s.size()) break;  // wait for the rest of the sequence
        if (b < 0x09) {
            verdict_ = CharsetVerdict{CharsetVerdict::Kind::Binary, {}};
            return;
        }
        if (b < 0x80) {
            i += 1;
        } else if (b <= 0xBF) {
            return fallback();
        } else if (b <= 0xDF) {
            multi_byte_seen_ = true;
            if (!is_continuation(at(i + 1))) return fallback();
            i += 2;
        } else if (b <= 0xEF) {
            if (!is_continuation(at(i + 1)) || !is_continuation(at(i + 2))) return fallback();
            multi_byte_seen_ = true;
            i += 3;
        } else if (b <= 0xF7) {
            if (!is_continuation(at(i + 1)) || !is_continuation(at(i + 2))) return fallback();
            multi_byte_seen_ = true;
            if (!is_continuation(at(i + 3))) return fallback();
            i += 4;
        } else {
            return fallback();
        }
    }
    pending_.erase(0, std::min(i, pending_.size()));
}

CharsetVerdict detect_charset(std::string_view content, std::string fallback) {
    CharsetDetector detector(std::move(fallback));
    detector.feed(content);
    return detector.finish();
}

}  // namespace wox::util

// Character-set detection for showing a file: byte-order signatures and a
// shape check of UTF-8, nothing else. The detector is fed in pieces so a large
// file is never held in memory; it usually decides long before the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wox::util {

struct CharsetVerdict {
    enum class Kind { Binary, Named, Fallback, Plain };
    Kind kind = Kind::Plain;
    std::string name;  // the charset for Named, the caller's fallback for Fallback

    bool operator==(const CharsetVerdict&) const = default;
};

class CharsetDetector {
public:
    explicit CharsetDetector(std::string fallback);

    // Takes the next piece of content; true once the verdict is decided and
    // further content cannot change it.
    bool feed(std::string_view chunk);

    // The verdict for the content fed so far, taken as the whole content.
    CharsetVerdict finish();

private:
    void scan(bool at_end);

    std::string fallback_;
    std::string pending_;  // bytes not yet scanned (a short tail between pieces)
    bool signature_checked_ = false;
    bool multi_byte_seen_ = false;
    std::optional<CharsetVerdict> verdict_;
};

// The verdict for a whole content in memory.
CharsetVerdict detect_charset(std::string_view content, std::string fallback);

}  // namespace wox::util

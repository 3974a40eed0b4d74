// Text from the operating system (file names, command lines, environment) may
// be any bytes; JSON needs UTF-8. Every writer goes through this one lossy
// decoding, so a single odd name can never make a message unwritable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wox::util {

// Length of the well-formed sequence that starts the bytes, or 0 when it is
// ill-formed or cut short.
std::size_t utf8_sequence_length(std::string_view bytes) noexcept;

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Where well-formed UTF-8 stops: the length of the valid prefix and of the
// ill-formed subpart after it (none when the bytes end inside a sequence).
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
};
std::optional<Utf8Error> first_utf8_error(std::string_view bytes) noexcept;

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace wox::util

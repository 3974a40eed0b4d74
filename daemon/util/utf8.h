// Text from the operating system (file names, command lines, environment) may
// be any bytes; JSON needs UTF-8. Every writer goes through this one lossy
// decoding, so a single odd name can never make a message unwritable.
#pragma once

#include <string>
#include <string_view>

namespace wox::util {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace wox::util

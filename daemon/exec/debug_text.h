// The debug notation of the process layer's log records and messages: texts in
// double quotes with escapes, lists in brackets, maps in braces, optional
// values as None or Some(...). Bytes that are not UTF-8 are shown lossily.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wox::exec {

// "text" with backslash escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);

// {"K": "V", ...} in name order.
std::string debug_map(const std::map<std::string, std::string>& entries);

// None or Some("text").
std::string debug_optional_text(const std::optional<std::string>& text);

// How turning bytes into text turns out: Ok("text") for UTF-8, else
// Err(Utf8Error { valid_up_to: N, error_len: Some(L) }) (None when the bytes
// end inside a sequence).
std::string debug_utf8_outcome(std::string_view bytes);

}  // namespace wox::exec

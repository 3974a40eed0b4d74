// Quoting of texts inside diagnostic (debugging) forms shown by log lines:
// double quotes with backslash escapes for quotes, backslashes and control
// characters; everything else as it is.
#pragma once

#include <string>
#include <string_view>

namespace wox::util {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace wox::util

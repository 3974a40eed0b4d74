// What the file service tells about the machine: its host name and the
// user's home directory.
#pragma once

#include <optional>
#include <string>

namespace wox::apis {

// The host name as text; "undefined" (with a warning) when it cannot be read.
std::string host_name();

// HOME when set (even empty), else the user database's entry for the real
// user id; none when neither is known.
std::optional<std::string> home_directory();

}  // namespace wox::apis

// Which WebSocket opening requests the daemon serves. Whoever connects can
// run programs and write files as this user, so a browser page must not be
// able to reach the daemon: a cross-site Origin is refused, and without
// --exposed so is a Host that is not a loopback name (DNS rebinding).
// Native clients send no Origin, or one naming the address they connect to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wox::server {

// The request's Host and Origin header values (none when absent). Returns
// why the request is refused, for the log line, or none to accept it.
std::optional<std::string> refuse_handshake(std::optional<std::string_view> host,
                                            std::optional<std::string_view> origin, bool exposed);

}  // namespace wox::server

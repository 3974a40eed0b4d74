// Reading a call's named arguments. The member is taken out of the call's
// argument object (absent reads as null) and read by its type's JsonReader,
// so a failure carries the reader's own text, which reaches the peer.
//
// Types the service tables use: std::int32_t, std::uint32_t, bool,
// std::string, std::vector<std::string>, std::optional<std::string>,
// ProtocolPath, OpenMode, EnvironmentOpts, std::optional<Pty>. Channel ends
// and Base64 chunks plug in by specialising JsonReader where they live.
#pragma once

#include <string_view>

#include "rpc/read_rules.h"

namespace wox::apis {

// The member `name` moved out of `args`; null when absent (or when `args` is
// not an object).
Json take_argument(Json& args, std::string_view name);

template <class T>
Result<T> read_argument(Json& args, std::string_view name) {
    return read_json<T>(take_argument(args, name));
}

// A port argument is read as i32 and then must fit 16 bits.
Result<std::uint16_t> port_number(std::int32_t port);

}  // namespace wox::apis

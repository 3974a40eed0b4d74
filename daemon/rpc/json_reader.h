// Strict reader of JSON text from the peer: exactly one value with optional
// surrounding whitespace, strings that are valid UTF-8, and arrays/objects
// nested at most 127 levels (the outermost value counting as the first), so
// a hostile frame can never exhaust the stack. Objects in trees keep the last
// value of a repeated name; a message object keeps its members in order so
// that repeated and misplaced members can be judged by the message reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/read_errors.h"

namespace wox::rpc {

inline constexpr int kMaxJsonDepth = 127;

// One member of a message object, in text order. When the member's name is
// the one asked to be listed and its value is an object, that object's
// members are kept in order in `members` (and `listed` is set) instead of
// being folded into `value`.
struct RawMember {
    std::string name;
    nlohmann::json value;
    bool listed = false;
    std::vector<RawMember> members;
};

// Reads a text that must hold one JSON value of any kind.
util::Result<nlohmann::json> read_json(std::string_view text);

// Reads a text that must hold one JSON object, returning its members in order.
util::Result<std::vector<RawMember>> read_message_object(std::string_view text, std::string_view listed_member);

}  // namespace wox::rpc

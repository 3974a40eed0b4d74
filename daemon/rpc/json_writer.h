// Compact JSON writing for the wire: strings escaped as JSON requires (text
// that is not UTF-8 is written lossily, so writing never fails) and value
// trees written with object members in name order. Long runs of plain text
// are copied in bulk; this is the path every stream chunk takes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wox::rpc {

using Json = nlohmann::json;

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` in compact form: no whitespace, members in name order;
// bytes (the tree's binary kind) as the JSON string of their Base64 text.
void append_json(std::string& out, const Json& value);

// Appends an object given as its ordered map of members.
void append_json_object(std::string& out, const Json::object_t& members);

std::string to_compact_json(const Json& value);

}  // namespace wox::rpc

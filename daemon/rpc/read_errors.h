// The failure texts of reading a value from a JSON value tree: the same
// pieces for wire messages, call arguments and stream items, since the
// argument texts reach the peer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace wox::rpc {

// What was found: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string describe_found(const nlohmann::json& value);

// `a` / `a` or `b` / one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> names);

util::Error missing_field(std::string_view field);
util::Error invalid_type(const nlohmann::json& found, std::string_view expected);
util::Error invalid_value(const nlohmann::json& found, std::string_view expected);
util::Error invalid_length(std::size_t count, std::string_view expected);
util::Error unknown_variant(std::string_view name, std::span<const std::string_view> known);
// A value that fits its read type but not the narrower type it is used as.
util::Error out_of_range_conversion();

}  // namespace wox::rpc

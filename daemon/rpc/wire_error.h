// The error of reading a wire message or value: one text, which only ever
// reaches log lines. Also the shared description of an unexpected JSON value
// used by the readers' type errors.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/expected.h"

namespace wox::rpc {

struct WireError {
    std::string message;

    const std::string& to_string() const noexcept { return message; }
    bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = util::Expected<T, WireError>;

inline util::Unexpected<WireError> wire_error(std::string message) { return {WireError{std::move(message)}}; }

// "integer `5`", "string \"x\"", "map", ... for "invalid type" errors.
std::string describe_value(const nlohmann::json& value);

// "invalid type: <value>, expected <expected>"
WireError invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace wox::rpc

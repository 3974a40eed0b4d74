#include "rpc/wire_error.h"

#include <fmt/format.h>

#include "rpc/json_writer.h"

namespace wox::rpc {

std::string describe_value(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case T::string: return "string " + to_compact_json(value);
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
    }
}

WireError invalid_type(const nlohmann::json& value, std::string_view expected) {
    return WireError{fmt::format("invalid type: {}, expected {}", describe_value(value), expected)};
}

}  // namespace wox::rpc

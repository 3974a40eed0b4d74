#include "rpc/read_errors.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "util/debug_text.h"

namespace wox::rpc {
namespace {

// Shortest round-trip digits written out in plain decimal (never with an
// exponent) and always with a decimal point, so 2.0 reads "2.0".
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a double
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    const int n = static_cast<int>(digits.size());
    if (exponent >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
        out += ".0";
    } else if (exponent >= 0) {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace

std::string describe_found(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return "null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case nlohmann::json::value_t::string:
            return "string " + util::debug_quoted(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
    }
    return "null";
}

std::string expected_names(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

util::Error missing_field(std::string_view field) {
    return util::Error(fmt::format("missing field `{}`", field));
}

util::Error invalid_type(const nlohmann::json& found, std::string_view expected) {
    return util::Error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

util::Error invalid_value(const nlohmann::json& found, std::string_view expected) {
    return util::Error(fmt::format("invalid value: {}, expected {}", describe_found(found), expected));
}

util::Error invalid_length(std::size_t count, std::string_view expected) {
    return util::Error(fmt::format("invalid length {}, expected {}", count, expected));
}

util::Error unknown_variant(std::string_view name, std::span<const std::string_view> known) {
    if (known.empty()) return util::Error(fmt::format("unknown variant `{}`, there are no variants", name));
    return util::Error(fmt::format("unknown variant `{}`, expected {}", name, expected_names(known)));
}

util::Error out_of_range_conversion() {
    return util::Error("out of range integral type conversion attempted");
}

}  // namespace wox::rpc

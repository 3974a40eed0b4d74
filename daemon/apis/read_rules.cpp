#include "apis/read_rules.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace wox::apis {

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

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

Result<std::size_t> find_name(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return unknown_variant(name, names);
}

Status read_object_fields(const Json& object, const RecordRule& rule, void* record) {
    const auto& fields = rule.fields;
    std::vector<bool> seen(fields.size());
    // Members come in name order; each known one is read as it comes.
    for (auto it = object.begin(); it != object.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != it.key()) continue;
            if (auto s = fields[i].read(it.value(), record); !s) return s;
            seen[i] = true;
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return missing_field(fields[i].name);
    return {};
}

// The member values from position `first` on, in declared order. Extra values
// are reported one way for a record and another for the data of a variant.
Status read_array_fields(const Json& array, std::size_t first, const RecordRule& rule,
                         void* record, bool variant_data) {
    const std::size_t given = array.size() - first;
    const std::size_t wanted = rule.fields.size();
    for (std::size_t i = 0; i < given && i < wanted; ++i)
        if (auto s = rule.fields[i].read(array[first + i], record); !s) return s;
    if (given < wanted) return invalid_length(given, rule.array_expecting);
    if (given > wanted) {
        if (variant_data) return invalid_length(given, elements_in_sequence(wanted));
        return invalid_length(array.size(), "fewer elements in array");
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string describe_found(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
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

Error missing_field(std::string_view field) {
    return Error(fmt::format("missing field `{}`", field));
}

Error invalid_type(const Json& found, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

Error invalid_value(const Json& found, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe_found(found), expected));
}

Error invalid_length(std::size_t count, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", count, expected));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> known) {
    if (known.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", name));
    return Error(fmt::format("unknown variant `{}`, expected {}", name, expected_names(known)));
}

Error out_of_range_conversion() {
    return Error("out of range integral type conversion attempted");
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\0': out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters are not printable either.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------- primitives

Result<bool> JsonReader<bool>::read(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::string> JsonReader<std::string>::read(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

namespace detail {

Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) return invalid_value(value, expected);
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max) return invalid_value(value, expected);
        return v;
    }
    return invalid_type(value, expected);
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                    std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max) return invalid_value(value, expected);
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > max) return invalid_value(value, expected);
        return static_cast<std::uint64_t>(v);
    }
    return invalid_type(value, expected);
}

Status expect_sequence(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    return {};
}

Status expect_map(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "a map");
    return {};
}

}  // namespace detail

// ---------------------------------------------------------------- records

Status read_record_into(const Json& value, const RecordRule& rule, void* record) {
    if (value.is_object()) return read_object_fields(value, rule, record);
    if (value.is_array()) return read_array_fields(value, 0, rule, record, false);
    return invalid_type(value, rule.expecting);
}

// ---------------------------------------------------------------- variants

Result<TaggedCase> read_tag(const Json& value, const TagRule& rule) {
    const Json* tag = nullptr;
    if (value.is_object()) {
        const auto it = value.find("type");
        if (it == value.end()) return missing_field("type");
        tag = &*it;
    } else if (value.is_array()) {
        if (value.empty()) return missing_field("type");
        tag = &value.front();
    } else {
        return invalid_type(value, rule.expecting);
    }
    if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
    auto index = find_name(tag->get_ref<const std::string&>(), rule.tags);
    if (!index) return std::move(index).error();
    return TaggedCase{*index, &value};
}

Status read_unit_case(const TaggedCase& tagged) {
    const Json& value = *tagged.value;
    if (value.is_array() && value.size() > 1)
        return invalid_length(value.size() - 1, elements_in_sequence(0));
    return {};
}

Status read_case_into(const TaggedCase& tagged, const RecordRule& rule, void* record) {
    const Json& value = *tagged.value;
    // The tag member is unknown to the case's record, so it is skipped.
    if (value.is_object()) return read_object_fields(value, rule, record);
    return read_array_fields(value, 1, rule, record, true);
}

// ---------------------------------------------------------------- enumerations

Result<std::size_t> read_unit_enum(const Json& value, std::span<const std::string_view> names) {
    if (value.is_string()) return find_name(value.get_ref<const std::string&>(), names);
    if (value.is_object()) {
        if (value.size() != 1) return invalid_value(value, "map with a single key");
        const auto it = value.begin();
        auto index = find_name(it.key(), names);
        if (!index) return index;
        if (!it.value().is_null()) return invalid_type(it.value(), "unit");
        return index;
    }
    return invalid_type(value, "string or map");
}

}  // namespace wox::apis

#include "rpc/read_rules.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace wox::apis {

namespace {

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

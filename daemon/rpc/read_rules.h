// The rules by which every service argument, record and stream item is read
// from a JSON value tree, with the failure texts that reach the peer. Readers
// are generic and driven by tables (records, tagged variants, plain
// enumerations); a type plugs in by specialising JsonReader.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/read_errors.h"
#include "util/debug_text.h"
#include "util/error.h"

// The services read their arguments in their own namespace; the rules live
// with the framework, which reads channel ends and chunks by them too.
namespace wox::apis {

using Json = nlohmann::json;
using util::Error;
using util::Result;
using util::Status;

// The failure texts are the framework's; the readers below build on them.
using rpc::describe_found;
using rpc::expected_names;
using rpc::invalid_length;
using rpc::invalid_type;
using rpc::invalid_value;
using rpc::missing_field;
using rpc::out_of_range_conversion;
using rpc::unknown_variant;
using util::debug_quoted;

// ---------------------------------------------------------------- readers

// Specialised per readable type: static Result<T> read(const Json&).
template <class T>
struct JsonReader;

template <class T>
Result<T> read_json(const Json& value) {
    return JsonReader<T>::read(value);
}

template <>
struct JsonReader<bool> {
    static Result<bool> read(const Json& value);
};

template <>
struct JsonReader<std::string> {
    static Result<std::string> read(const Json& value);
};

namespace detail {
Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                    std::string_view expected);

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}
}  // namespace detail

// Integers of every width: a JSON integer within the type's range.
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct JsonReader<I> {
    static Result<I> read(const Json& value) {
        if constexpr (std::is_signed_v<I>) {
            auto r = detail::read_signed(value, std::numeric_limits<I>::min(),
                                         std::numeric_limits<I>::max(), detail::integer_name<I>());
            if (!r) return std::move(r).error();
            return static_cast<I>(*r);
        } else {
            auto r = detail::read_unsigned(value, std::numeric_limits<I>::max(),
                                           detail::integer_name<I>());
            if (!r) return std::move(r).error();
            return static_cast<I>(*r);
        }
    }
};

namespace detail {
// Checks that the value is a JSON array ("a sequence") / object ("a map").
Status expect_sequence(const Json& value);
Status expect_map(const Json& value);
}  // namespace detail

// A list: a JSON array whose elements read as T.
template <class T>
struct JsonReader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& value) {
        if (auto s = detail::expect_sequence(value); !s) return std::move(s).error();
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value) {
            auto r = read_json<T>(element);
            if (!r) return std::move(r).error();
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// A map from names: a JSON object whose member values read as T.
template <class T>
struct JsonReader<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Json& value) {
        if (auto s = detail::expect_map(value); !s) return std::move(s).error();
        std::map<std::string, T> out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto r = read_json<T>(it.value());
            if (!r) return std::move(r).error();
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    }
};

// Optional: null is absent; anything else must read as T.
template <class T>
struct JsonReader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& value) {
        if (value.is_null()) return std::optional<T>{};
        auto r = read_json<T>(value);
        if (!r) return std::move(r).error();
        return std::optional<T>{std::move(*r)};
    }
};

// ---------------------------------------------------------------- records

// One member of a record: its JSON name and how to read it into the record.
using FieldRead = Status (*)(const Json& value, void* record);
struct FieldRule {
    std::string_view name;
    FieldRead read;
};

// A record read from an object (members by name, unknown ones skipped) or from
// an array of its member values in declared order.
struct RecordRule {
    std::string_view expecting;        // "struct Pty"
    std::string_view array_expecting;  // "struct Pty with 3 elements"
    std::span<const FieldRule> fields;
};

namespace detail {
template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
    using Class = C;
    using Type = M;
};

template <auto Member>
Status read_field(const Json& value, void* record) {
    using P = MemberOf<decltype(Member)>;
    auto r = read_json<typename P::Type>(value);
    if (!r) return std::move(r).error();
    static_cast<typename P::Class*>(record)->*Member = std::move(*r);
    return {};
}
}  // namespace detail

// The table entry for a data member read by its type's JsonReader.
template <auto Member>
constexpr FieldRule field(std::string_view name) {
    return {name, &detail::read_field<Member>};
}

// Fills the record's fields; the record is left partly written on failure.
Status read_record_into(const Json& value, const RecordRule& rule, void* record);

template <class R>
Result<R> read_record(const Json& value, const RecordRule& rule) {
    R record{};
    if (auto s = read_record_into(value, rule, &record); !s) return std::move(s).error();
    return record;
}

// ---------------------------------------------------------------- variants

// A variant tagged by the member "type" (or, as an array, by its first
// element). The tags are listed in declared order.
struct TagRule {
    std::string_view expecting;  // "internally tagged enum Root"
    std::span<const std::string_view> tags;
};

// The case a tagged value names, and where its data is.
struct TaggedCase {
    std::size_t index;
    const Json* value;  // the whole object or array, owned by the caller
};

Result<TaggedCase> read_tag(const Json& value, const TagRule& rule);

// Data of a case without members: any other members of the object are ignored;
// the array form must end after its tag.
Status read_unit_case(const TaggedCase& tagged);

// Data of a case with members, read into the record by the case's rule.
Status read_case_into(const TaggedCase& tagged, const RecordRule& rule, void* record);

// ---------------------------------------------------------------- enumerations

// A plain enumeration: a string naming the value, or an object whose one
// member names it with a null value. Returns the index into names.
Result<std::size_t> read_unit_enum(const Json& value, std::span<const std::string_view> names);

// ---------------------------------------------------------------- narrowing

template <std::integral To, std::integral From>
Result<To> checked_integral(From value) {
    if (!std::in_range<To>(value)) return out_of_range_conversion();
    return static_cast<To>(value);
}

}  // namespace wox::apis

// Identifiers of requests, streams, channels, routes and the daemon instance:
// up to 36 ASCII characters held inline (no heap), cheap to copy, hashable and
// ordered so they can key maps. Fresh ones are 20 random lowercase base-32
// characters drawn from a cryptographically seeded generator.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.h"

namespace wox::util {

// Why a text was refused as an identifier, with a copy of the text.
struct ParseError {
    std::string msg;
    std::string input;

    // "Invalid UID format "<input>": <msg>"
    std::string to_string() const;
    // ParseError { msg: "...", input: "..." }
    std::string debug_text() const;

    bool operator==(const ParseError&) const = default;
};

class Uid {
public:
    static constexpr std::size_t kCapacity = 36;
    static constexpr std::size_t kFreshLength = 20;
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

    // The empty identifier.
    Uid() = default;

    // A fresh identifier of 20 characters from the calling thread's secure
    // random source. Never fails.
    static Uid generate();

    // The fresh-identifier rule over any source of 64-bit random values:
    // a value with bit 58 set is discarded, else its top five bits index the
    // alphabet. Exposed so the rule can be checked with scripted values.
    static Uid generate_from(const std::function<std::uint64_t()>& next64);

    // Accepts any ASCII text of at most 36 bytes; a refusal's message is the
    // ParseError display text.
    static Result<Uid> parse(std::string_view text);
    static std::optional<ParseError> check(std::string_view text);

    std::string_view as_str() const noexcept { return {bytes_.data(), static_cast<std::size_t>(length_)}; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(length_); }
    bool empty() const noexcept { return length_ == 0; }
    // Display and debugging forms are both the bare characters.
    std::string to_string() const { return std::string(as_str()); }

    bool operator==(const Uid& other) const noexcept = default;
    std::strong_ordering operator<=>(const Uid& other) const noexcept {
        return as_str().compare(other.as_str()) <=> 0;
    }

    std::size_t hash() const noexcept;

private:
    // Bytes past the length stay zero, so defaulted equality is text equality.
    std::uint64_t length_ = 0;
    std::array<char, kCapacity> bytes_{};
};

}  // namespace wox::util

template <>
struct std::hash<wox::util::Uid> {
    std::size_t operator()(const wox::util::Uid& uid) const noexcept { return uid.hash(); }
};

template <>
struct fmt::formatter<wox::util::Uid> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const wox::util::Uid& uid, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(uid.as_str(), ctx);
    }
};

// Binary chunks on the wire: standard Base64 (RFC 4648 section 4) with "="
// padding when written; read strictly (padding optional, but only at the
// end, no stray characters, no non-zero unused bits). Chunks of files,
// process output and TCP connections all travel this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/read_errors.h"

namespace wox::rpc {

// Characters in the Base64 text of `n` bytes: 4 * ceil(n / 3).
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// The Base64 text of `bytes`; base64_length(n) characters.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Appends the Base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// Decodes a Base64 text; the error names the fault and its offset.
util::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

class Base64 {
public:
    Base64() = default;
    explicit Base64(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    static Base64 copy_of(std::span<const std::uint8_t> bytes) { return Base64({bytes.begin(), bytes.end()}); }
    static Base64 copy_of(std::string_view bytes) {
        auto p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        return Base64({p, p + bytes.size()});
    }

    // The chunk's bytes, without copying.
    std::span<const std::uint8_t> as_bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::vector<std::uint8_t> into_bytes() && { return std::move(bytes_); }

    std::string encoded() const { return encode_base64(bytes_); }

    // Reads a JSON string as Base64; any other JSON value is a type error.
    static util::Result<Base64> deserialize(const nlohmann::json& value);

    // Base64("<text>"), the text cut to its first and last 16 characters
    // when longer than 32.
    std::string debug_text() const;

    bool operator==(const Base64&) const = default;

private:
    std::vector<std::uint8_t> bytes_;
};

// Written into value trees as its Base64 string.
void to_json(nlohmann::json& j, const Base64& value);

}  // namespace wox::rpc

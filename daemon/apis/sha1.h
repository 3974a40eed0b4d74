// SHA-1 of bytes fed in order: file digests, and the digest a write takes
// while its bytes are staged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wox::apis {

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::span<const std::uint8_t> bytes) { update(std::as_bytes(bytes)); }
    std::array<std::uint8_t, 20> finish();

private:
    struct Ctx;
    Ctx* ctx_;
};

}  // namespace wox::apis

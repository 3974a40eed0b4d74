#include "util/uid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "logging/log.h"
#include "util/debug_text.h"

namespace wox::util {
namespace {

// OpenSSL keeps a DRBG per thread, seeded from the kernel and reseeded on
// its own schedule; the kernel's generator is the fallback if it ever fails.
void fill_random(unsigned char* buf, std::size_t n) {
    if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::getrandom(buf + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR("util::uid", "no secure random source: {}", std::strerror(errno));
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string ParseError::to_string() const {
    std::string out = "Invalid UID format \"";
    out += input;
    out += "\": ";
    out += msg;
    return out;
}

std::string ParseError::debug_text() const {
    std::string out = "ParseError { msg: ";
    util::append_debug_quoted(out, msg);
    out += ", input: ";
    util::append_debug_quoted(out, input);
    out += " }";
    return out;
}

Uid Uid::generate() {
    // Half of all draws are discarded, so take a few batches' worth at once.
    constexpr std::size_t kBatch = 32;
    unsigned char buf[kBatch * 8];
    std::size_t used = kBatch;
    return generate_from([&]() -> std::uint64_t {
        if (used == kBatch) {
            fill_random(buf, sizeof buf);
            used = 0;
        }
        std::uint64_t v;
        std::memcpy(&v, buf + 8 * used++, 8);
        return v;
    });
}

Uid Uid::generate_from(const std::function<std::uint64_t()>& next64) {
    Uid uid;
    for (std::size_t i = 0; i < kFreshLength; ++i) {
        std::uint64_t v;
        do {
            v = next64();
        } while ((v >> 58) & 1);
        uid.bytes_[i] = kAlphabet[v >> 59];
    }
    uid.length_ = kFreshLength;
    return uid;
}

std::optional<ParseError> Uid::check(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return ParseError{"UID should be ASCII string", std::string(text)};
    }
    if (text.size() > kCapacity) {
        return ParseError{fmt::format("UID should be at most {} characters long", kCapacity), std::string(text)};
    }
    return std::nullopt;
}

Result<Uid> Uid::parse(std::string_view text) {
    if (auto problem = check(text)) return Error(problem->to_string());
    Uid uid;
    std::memcpy(uid.bytes_.data(), text.data(), text.size());
    uid.length_ = text.size();
    return uid;
}

std::size_t Uid::hash() const noexcept {
    // FNV-1a over the length and all 36 bytes, like equality.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](unsigned char b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(length_ >> (8 * i)));
    for (char c : bytes_) mix(static_cast<unsigned char>(c));
    return static_cast<std::size_t>(h);
}

}  // namespace wox::util

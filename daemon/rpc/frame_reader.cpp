#include "rpc/frame_reader.h"

#include <immintrin.h>

#include <cstring>

// The WebSocket's own check, so that a text is refused here exactly when it
// would refuse it.
#include <boost/beast/websocket/detail/utf8_checker.hpp>

namespace wox::rpc {
namespace {

constexpr unsigned char kFinalText = 0x81;  // FIN, no reserved bits, text
constexpr unsigned char kMasked = 0x80;

std::uint64_t big_endian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Unmasks [at, n), `at` being a multiple of the key's length.
bool unmask_ascii_words(unsigned char* p, std::size_t n, std::size_t at, std::uint64_t key8) {
    std::uint64_t seen = 0;
    unsigned char high = 0;
    for (; at + 8 <= n; at += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + at, 8);
        w ^= key8;
        std::memcpy(p + at, &w, 8);
        seen |= w;
    }
    unsigned char key[8];
    std::memcpy(key, &key8, 8);
    for (; at < n; ++at) {
        p[at] ^= key[at % 4];
        high |= p[at];
    }
    return ((seen & 0x8080808080808080ull) | (high & 0x80)) == 0;
}

__attribute__((target("avx2"))) bool unmask_ascii_avx2(unsigned char* p, std::size_t n, std::uint64_t key8) {
    const __m256i key = _mm256_set1_epi64x(static_cast<long long>(key8));
    __m256i seen = _mm256_setzero_si256();
    std::size_t at = 0;
    for (; at + 32 <= n; at += 32) {
        auto* q = reinterpret_cast<__m256i*>(p + at);
        const __m256i w = _mm256_xor_si256(_mm256_loadu_si256(q), key);
        _mm256_storeu_si256(q, w);
        seen = _mm256_or_si256(seen, w);
    }
    const bool ascii = _mm256_movemask_epi8(seen) == 0;
    return unmask_ascii_words(p, n, at, key8) && ascii;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

bool unmask_ascii(char* p, std::size_t n, const char key[4]) {
    std::uint64_t key8;
    std::memcpy(&key8, key, 4);
    std::memcpy(reinterpret_cast<char*>(&key8) + 4, key, 4);
    auto* bytes = reinterpret_cast<unsigned char*>(p);
    return kHasAvx2 ? unmask_ascii_avx2(bytes, n, key8) : unmask_ascii_words(bytes, n, 0, key8);
}

std::optional<FrameExtent> frame_extent(const char* p, std::size_t n) {
    if (n < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    const unsigned length = b[1] & 0x7F;
    const int wide = length == 126 ? 2 : length == 127 ? 8 : 0;
    FrameExtent e;
    e.head = 2 + static_cast<std::size_t>(wide) + ((b[1] & kMasked) ? 4 : 0);
    if (n < e.head) return std::nullopt;
    e.payload = wide ? big_endian(b + 2, wide) : length;
    return e;
}

TextFrame read_text_frame(char* p, std::size_t n, std::size_t room, std::uint64_t max_payload) {
    TextFrame out;
    if (n < 2) {
        out.kind = TextFrame::Kind::More;
        return out;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    if (b[0] != kFinalText || !(b[1] & kMasked)) return out;
    const auto extent = frame_extent(p, n);
    if (!extent) {
        out.kind = TextFrame::Kind::More;
        return out;
    }
    // Lengths must take the shortest form; the top bit of the widest is never set.
    const unsigned length = b[1] & 0x7F;
    const std::uint64_t payload = extent->payload;
    if ((length == 126 && payload < 126) || (length == 127 && payload < 65536)) return out;
    if (payload > max_payload || extent->total() > room) return out;
    const std::size_t size = static_cast<std::size_t>(extent->total());
    if (n < size) {
        out.kind = TextFrame::Kind::More;
        return out;
    }
    char* text = p + extent->head;
    const char* key = text - 4;
    const std::size_t count = static_cast<std::size_t>(payload);
    if (!unmask_ascii(text, count, key) && !boost::beast::websocket::detail::check_utf8(text, count)) {
        (void)unmask_ascii(text, count, key);  // masked again, for the WebSocket to refuse
        return out;
    }
    out.kind = TextFrame::Kind::Text;
    out.text = std::string_view(text, count);
    out.size = size;
    return out;
}

}  // namespace wox::rpc

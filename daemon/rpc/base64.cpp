#include "rpc/base64.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace wox::rpc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one lookup per half group.
struct PairTable {
    std::array<std::uint16_t, 4096> pairs{};
    constexpr PairTable() {
        for (unsigned i = 0; i < 4096; ++i) {
            // Little-endian: first character in the low byte.
            pairs[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                                  (static_cast<unsigned char>(kAlphabet[i & 63]) << 8));
        }
    }
};
constexpr PairTable kPairs;

constexpr std::uint32_t kBad = 0x01000000;

// Value of each character already shifted into its place in a 24-bit group;
// kBad marks characters outside the alphabet ("=" included).
struct DecodeTables {
    std::array<std::array<std::uint32_t, 256>, 4> shifted{};
    std::array<std::uint8_t, 256> value{};
    constexpr DecodeTables() {
        for (auto& t : shifted) t.fill(kBad);
        value.fill(0xFF);
        for (unsigned i = 0; i < 64; ++i) {
            auto c = static_cast<unsigned char>(kAlphabet[i]);
            value[c] = static_cast<std::uint8_t>(i);
            for (unsigned k = 0; k < 4; ++k) shifted[k][c] = i << (18 - 6 * k);
        }
    }
};
constexpr DecodeTables kDecode;

// 12 bytes (of 16 readable) become 16 characters per step, with SSSE3: the
// bytes are spread into 6-bit fields, then each field is shifted into its
// range of the alphabet through one byte shuffle. Returns the bytes done.
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const std::uint8_t* src, std::size_t n, char* dst) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i shift = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 12) {
        __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), spread);
        const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
        const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
        const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
        const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
        const __m128i fields = _mm_or_si128(t1, t3);
        // 0..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12; then 0..25 -> 13.
        __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), fields);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(shift, range), fields);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
        dst += 16;
    }
    return i;
}

// 16 characters become 12 bytes per step, with SSSE3, while `room` bytes
// may be written at dst; stops before the first block holding a character
// outside the alphabet ("=" included), which the caller's loops then name.
// Returns the characters done.
__attribute__((target("ssse3"))) std::size_t decode_ssse3(const unsigned char* src, std::size_t n, std::uint8_t* dst,
                                                          std::size_t room) {
    // Per low and high nibble: a bit for each class of invalid characters;
    // a character is valid when its two masks share no bit.
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                         0x1B, 0x1B, 0x1A);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10);
    // What to add to a character, by its high nibble ('/' apart), for its value.
    const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t i = 0, written = 0;
    for (; i + 16 <= n && written + 16 <= room; i += 16, written += 12) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), mask_2f);
        const __m128i lo_nibbles = _mm_and_si128(in, mask_2f);
        const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
        const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF) break;
        const __m128i eq_2f = _mm_cmpeq_epi8(in, mask_2f);
        const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles));
        const __m128i values = _mm_add_epi8(in, roll);
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + written), _mm_shuffle_epi8(groups, pack));
    }
    return i;
}

// The same two steps with AVX2, each 128-bit lane doing what one SSSE3 step
// does: 24 bytes (of 28 readable) become 32 characters.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* src, std::size_t n, char* dst) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i shift128 = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m256i shift = _mm256_broadcastsi128_si256(shift128);
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
        __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        in = _mm256_shuffle_epi8(in, spread);
        const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i fields = _mm256_or_si256(t1, t3);
        __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shift, range), fields);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
        dst += 32;
    }
    return i;
}

// One step of decode_avx2: 32 characters at src become 24 bytes at dst (28
// are touched). Returns non-zero bytes where a character is outside the
// alphabet (the bytes written are then of no use).
__attribute__((target("avx2"), always_inline)) inline __m256i decode_step_avx2(const unsigned char* src,
                                                                                 std::uint8_t* dst) {
    const __m256i lut_lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
    const __m256i lut_hi = _mm256_broadcastsi128_si256(_mm_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
    const __m256i lut_roll =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i pack =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(in, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i eq_2f = _mm256_cmpeq_epi8(in, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(groups, pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), _mm256_extracti128_si256(bytes, 1));
    return _mm256_and_si256(lo, hi);
}

// 32 characters become 24 bytes per step, while `room` bytes may be written
// at dst; stops where decode_ssse3 would.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* src, std::size_t n, std::uint8_t* dst,
                                                         std::size_t room) {
    std::size_t i = 0, written = 0;
    // Four steps with one test: faults are rare, and a group with one is
    // done again step by step below.
    for (; i + 128 <= n && written + 100 <= room; i += 128, written += 96) {
        // In order: each step's last 4 bytes are zeros the next one overwrites.
        __m256i bad = decode_step_avx2(src + i, dst + written);
        bad = _mm256_or_si256(bad, decode_step_avx2(src + i + 32, dst + written + 24));
        bad = _mm256_or_si256(bad, decode_step_avx2(src + i + 64, dst + written + 48));
        bad = _mm256_or_si256(bad, decode_step_avx2(src + i + 96, dst + written + 72));
        if (!_mm256_testz_si256(bad, bad)) break;
    }
    for (; i + 32 <= n && written + 28 <= room; i += 32, written += 24) {
        const __m256i bad = decode_step_avx2(src + i, dst + written);
        if (!_mm256_testz_si256(bad, bad)) break;
    }
    return i;
}

// With AVX-512 VBMI, 48 bytes (of 64 readable) become 64 characters per
// step: one byte permutation places each group's bytes as the shift below
// expects, one multishift takes out the four 6-bit fields, and one more
// permutation looks them up in the alphabet.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_vbmi(const std::uint8_t* src, std::size_t n,
                                                                                char* dst) {
    // Per 32 bits of output: bytes 3k+1, 3k, 3k+2, 3k+1 of the input.
    const __m512i spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                                             0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                                             0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
    // The fields' bit offsets in each pair of 32-bit words: 10, 4, 22, 16.
    const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
    const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
    // The zero-masking forms with every lane on: the plain ones start from
    // an undefined value, which GCC warns about.
    const __mmask64 all = ~__mmask64{0};
    std::size_t i = 0;
    for (; i + 64 <= n; i += 48) {
        const __m512i in = _mm512_maskz_permutexvar_epi8(all, spread, _mm512_loadu_si512(src + i));
        const __m512i fields = _mm512_maskz_multishift_epi64_epi8(all, shifts, in);
        _mm512_storeu_si512(dst, _mm512_maskz_permutexvar_epi8(all, fields, alphabet));
        dst += 64;
    }
    return i;
}

// Each character's value (0x80 outside the alphabet), for characters 0-63
// and 64-127; characters from 128 up are caught by their own high bit.
struct VbmiDecodeTables {
    alignas(64) std::array<std::uint8_t, 64> low{};
    alignas(64) std::array<std::uint8_t, 64> high{};
    alignas(64) std::array<std::uint8_t, 64> pack{};
    constexpr VbmiDecodeTables() {
        low.fill(0x80);
        high.fill(0x80);
        for (unsigned i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(kAlphabet[i]);
            (c < 64 ? low[c] : high[c - 64]) = static_cast<std::uint8_t>(i);
        }
        // Each 32-bit group holds its three bytes in its low 24 bits, last first.
        for (unsigned j = 0; j < 48; ++j) pack[j] = static_cast<std::uint8_t>(j / 3 * 4 + 2 - j % 3);
    }
};
constexpr VbmiDecodeTables kVbmiDecode;

// 64 characters become 48 bytes per step with AVX-512 VBMI, while `room`
// bytes may be written at dst; stops where decode_ssse3 would.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_vbmi(const unsigned char* src,
                                                                                std::size_t n, std::uint8_t* dst,
                                                                                std::size_t room) {
    const __m512i low = _mm512_load_si512(kVbmiDecode.low.data());
    const __m512i high = _mm512_load_si512(kVbmiDecode.high.data());
    const __m512i pack = _mm512_load_si512(kVbmiDecode.pack.data());
    const __mmask64 bytes48 = 0x0000FFFFFFFFFFFFull;
    std::size_t i = 0, written = 0;
    for (; i + 64 <= n && written + 48 <= room; i += 64, written += 48) {
        const __m512i in = _mm512_loadu_si512(src + i);
        const __m512i values = _mm512_permutex2var_epi8(low, in, high);
        if (_mm512_movepi8_mask(_mm512_or_si512(values, in)) != 0) break;
        const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
        const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
        _mm512_mask_storeu_epi8(dst + written, bytes48, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, pack, groups));
    }
    return i;
}

const bool kHasVbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
const bool kHasSsse3 = __builtin_cpu_supports("ssse3");
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

util::Error bad_character(std::string_view text, std::size_t offset) {
    auto c = static_cast<unsigned char>(text[offset]);
    if (c == '=') return util::Error(fmt::format("misplaced Base64 padding at offset {}", offset));
    return util::Error(fmt::format("invalid Base64 character {:#04x} at offset {}", c, offset));
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    out.resize(start + base64_length(n));
    char* dst = out.data() + start;
    const std::uint8_t* src = bytes.data();
    std::size_t i = 0;
    if (kHasVbmi && n >= 64) {
        i = encode_vbmi(src, n, dst);
        dst += i / 3 * 4;
    }
    if (kHasAvx2 && n - i >= 28) {
        const std::size_t done = encode_avx2(src + i, n - i, dst);
        i += done;
        dst += done / 3 * 4;
    }
    if (kHasSsse3 && n - i >= 16) {
        const std::size_t done = encode_ssse3(src + i, n - i, dst);
        i += done;
        dst += done / 3 * 4;
    }
    // Two groups per step: 6 bytes (read as 8) become 8 characters.
    for (; i + 8 <= n; i += 6) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        v = __builtin_bswap64(v);
        std::uint64_t chars = std::uint64_t{kPairs.pairs[(v >> 52) & 0xFFF]} |
                              (std::uint64_t{kPairs.pairs[(v >> 40) & 0xFFF]} << 16) |
                              (std::uint64_t{kPairs.pairs[(v >> 28) & 0xFFF]} << 32) |
                              (std::uint64_t{kPairs.pairs[(v >> 16) & 0xFFF]} << 48);
        std::memcpy(dst, &chars, 8);
        dst += 8;
    }
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
        std::uint16_t a = kPairs.pairs[v >> 12], b = kPairs.pairs[v & 0xFFF];
        std::memcpy(dst, &a, 2);
        std::memcpy(dst + 2, &b, 2);
        dst += 4;
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t{src[i]} << 16;
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = '=';
        dst[3] = '=';
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8);
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = kAlphabet[(v >> 6) & 63];
        dst[3] = '=';
    }
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

util::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    const std::size_t len = text.size();
    if (len % 4 == 1) return util::Error(fmt::format("invalid Base64 length {}", len));
    if (len == 0) return std::vector<std::uint8_t>{};

    // Padding may only close the text, in the third or fourth place of the
    // last group.
    std::size_t data_end = len;
    while (data_end > 0 && text[data_end - 1] == '=') --data_end;
    const std::size_t last_group = len % 4 == 0 ? len - 4 : len - len % 4;
    if (data_end < last_group + 2) return (bad_character(text, data_end < len ? data_end : len - 1));
    const std::size_t tail = data_end - last_group;  // 2, 3 or 4 characters
    const std::size_t full_end = tail == 4 ? data_end : last_group;

    std::vector<std::uint8_t> out(full_end / 4 * 3 + (tail == 4 ? 0 : tail - 1));
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* dst = out.data();
    std::size_t i = 0;
    if (kHasVbmi && full_end >= 64) {
        i = decode_vbmi(src, full_end, dst, out.size());
        dst += i / 4 * 3;
    }
    if (kHasAvx2 && full_end - i >= 32) {
        const std::size_t done = decode_avx2(src + i, full_end - i, dst, out.size() - (dst - out.data()));
        i += done;
        dst += done / 4 * 3;
    }
    if (kHasSsse3 && full_end - i >= 16) {
        const std::size_t done = decode_ssse3(src + i, full_end - i, dst, out.size() - (dst - out.data()));
        i += done;
        dst += done / 4 * 3;
    }
    // Two groups per step, stored as one 8-byte write while the output has
    // room for it.
    for (; i + 8 <= full_end && (dst - out.data()) + 8 <= static_cast<std::ptrdiff_t>(out.size()); i += 8) {
        std::uint32_t a = kDecode.shifted[0][src[i]] | kDecode.shifted[1][src[i + 1]] |
                          kDecode.shifted[2][src[i + 2]] | kDecode.shifted[3][src[i + 3]];
        std::uint32_t b = kDecode.shifted[0][src[i + 4]] | kDecode.shifted[1][src[i + 5]] |
                          kDecode.shifted[2][src[i + 6]] | kDecode.shifted[3][src[i + 7]];
        if ((a | b) & kBad) break;  // the group loop below names the fault
        std::uint64_t w = __builtin_bswap64((std::uint64_t{a} << 40) | (std::uint64_t{b} << 16));
        std::memcpy(dst, &w, 8);
        dst += 6;
    }
    for (; i < full_end; i += 4) {
        std::uint32_t v = kDecode.shifted[0][src[i]] | kDecode.shifted[1][src[i + 1]] |
                          kDecode.shifted[2][src[i + 2]] | kDecode.shifted[3][src[i + 3]];
        if (v & kBad) {
            for (std::size_t k = i;; ++k)
                if (kDecode.value[src[k]] == 0xFF) return (bad_character(text, k));
        }
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
        dst += 3;
    }
    if (tail < 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < tail; ++k) {
            std::uint8_t d = kDecode.value[src[last_group + k]];
            if (d == 0xFF) return (bad_character(text, last_group + k));
            v |= std::uint32_t{d} << (18 - 6 * k);
        }
        // The last character's bits beyond the decoded bytes must be zero.
        const std::uint32_t unused = tail == 2 ? 0xFFFF : 0xFF;
        if (v & unused)
            return util::Error(fmt::format("non-zero unused bits in Base64 character at offset {}", data_end - 1));
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        if (tail == 3) dst[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}

util::Result<Base64> Base64::deserialize(const nlohmann::json& value) {
    if (!value.is_string()) return (invalid_type(value, "a Base64 string"));
    auto bytes = decode_base64(value.get_ref<const std::string&>());
    if (!bytes) return (std::move(bytes).error());
    return Base64(std::move(bytes).value());
}

std::string Base64::debug_text() const {
    std::string text = encoded();
    if (text.size() > 32) text = text.substr(0, 16) + "..." + text.substr(text.size() - 16);
    return "Base64(\"" + text + "\")";
}

void to_json(nlohmann::json& j, const Base64& value) { j = value.encoded(); }

}  // namespace wox::rpc

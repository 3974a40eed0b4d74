#include "rpc/json_writer.h"

#include <immintrin.h>

#include <cstring>

#include <fmt/format.h>

#include "rpc/base64.h"
#include "util/utf8.h"

namespace wox::rpc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Index of the first byte at or after `i` that cannot be copied as it is:
// a quote, a backslash, a control character, or (while the text is not yet
// known to be UTF-8) a byte of 0x80 or above. Inlined into the AVX2 search
// for its last bytes, so that it is compiled with the same instruction
// encoding there: a call into legacy SSE code after AVX2 code costs a
// state transition on every short search.
inline __attribute__((always_inline)) std::size_t find_special_sse(const char* p, std::size_t i, std::size_t n,
                                                                   bool utf8_checked) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i max_control = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash));
        if (utf8_checked) {
            // Unsigned b <= 0x1F.
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(b, max_control), b));
        } else {
            // Signed b < 0x20 covers both control bytes and bytes >= 0x80.
            hit = _mm_or_si128(hit, _mm_cmplt_epi8(b, space));
        }
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && !utf8_checked)) return i;
    }
    return n;
}

std::size_t find_special(const char* p, std::size_t i, std::size_t n, bool utf8_checked) {
    return find_special_sse(p, i, n, utf8_checked);
}

// The same search, 32 bytes per step, for processors with AVX2.
__attribute__((target("avx2"))) std::size_t find_special_avx2(const char* p, std::size_t i, std::size_t n,
                                                              bool utf8_checked) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    const __m256i max_control = _mm256_set1_epi8(0x1F);
    while (i + 32 <= n) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash));
        if (utf8_checked) {
            hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_min_epu8(b, max_control), b));
        } else {
            hit = _mm256_or_si256(hit, _mm256_cmpgt_epi8(space, b));
        }
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 32;
    }
    return find_special_sse(p, i, n, utf8_checked);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

std::size_t find_next_special(const char* p, std::size_t i, std::size_t n, bool utf8_checked) {
    return kHasAvx2 ? find_special_avx2(p, i, n, utf8_checked) : find_special(p, i, n, utf8_checked);
}

void append_escaped(std::string& out, std::string_view text, bool utf8_checked) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = find_next_special(p, i, n, utf8_checked);
        out.append(p + i, j - i);
        if (j == n) break;
        unsigned char c = static_cast<unsigned char>(p[j]);
        if (c >= 0x80) {
            std::string_view rest = text.substr(j);
            if (!util::is_valid_utf8(rest)) {
                append_escaped(out, util::lossy_utf8(rest), true);
                return;
            }
            utf8_checked = true;
            i = j;
            continue;
        }
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, 6);
        }
        }
        i = j + 1;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    append_escaped(out, text, false);
    out += '"';
}

void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out.append("null", 4);
        break;
    case Json::value_t::boolean:
        if (value.get<bool>())
            out.append("true", 4);
        else
            out.append("false", 5);
        break;
    case Json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>());
        break;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& item : value.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            append_json(out, item);
        }
        out += ']';
        break;
    }
    case Json::value_t::object:
        append_json_object(out, value.get_ref<const Json::object_t&>());
        break;
    case Json::value_t::binary: {
        // Base64 needs no escapes.
        const auto& bytes = value.get_binary();
        out.reserve(out.size() + base64_length(bytes.size()) + 2);
        out += '"';
        append_base64(out, bytes);
        out += '"';
        break;
    }
    case Json::value_t::number_unsigned:
        out += fmt::format_int(value.get<std::uint64_t>()).str();
        break;
    case Json::value_t::number_integer:
        out += fmt::format_int(value.get<std::int64_t>()).str();
        break;
    default:
        // Floating point in the library's own form.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
    }
}

void append_json_object(std::string& out, const Json::object_t& members) {
    // The object type is an ordered map, so iteration is in name order.
    out += '{';
    bool first = true;
    for (const auto& [name, item] : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_json(out, item);
    }
    out += '}';
}

std::string to_compact_json(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace wox::rpc

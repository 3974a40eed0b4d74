#include "rpc/json_reader.h"

#include <immintrin.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"

namespace wox::rpc {
namespace {

using Json = nlohmann::json;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

double parse_double_slow(const char* begin, const char* end, bool& overflow) {
    // Only reached for values outside the finite range of from_chars, to
    // tell overflow (an error) from underflow (zero).
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(begin, end);
    double v = strtod_l(text.c_str(), nullptr, c_locale);
    overflow = v == HUGE_VAL || v == -HUGE_VAL;
    return v;
}

// The search of Parser::find_special, 32 bytes per step, for processors
// with AVX2; the last bytes are left to the caller.
__attribute__((target("avx2"))) const char* skip_plain_avx2(const char* q, const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    while (end - q >= 32) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)),
                                      _mm256_cmpgt_epi8(space, b));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        if (mask != 0) return q + __builtin_ctz(mask);
        q += 32;
    }
    return q;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

class Parser {
public:
    explicit Parser(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    util::Error take_error() { return util::Error(std::move(error_)); }

    bool parse_document(Json* out) {
        skip_ws();
        if (!parse_value(out, 1)) return false;
        return finish();
    }

    // The message object: members in order, nested values one level deeper.
    bool parse_member_list(std::vector<RawMember>& members, std::string_view listed, int level) {
        // p_ is at '{'.
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            RawMember& m = members.emplace_back();
            if (!parse_key(&m.name)) return false;
            skip_ws();
            if (!listed.empty() && m.name == listed && p_ < end_ && *p_ == '{') {
                if (level + 1 > kMaxJsonDepth) return fail("recursion limit exceeded");
                m.listed = true;
                if (!parse_member_list(m.members, {}, level + 1)) return false;
            } else if (!parse_value(&m.value, level + 1)) {
                return false;
            }
            if (!after_item('}', "expected `,` or `}`", "EOF while parsing an object")) return false;
            if (closed_) return true;
        }
    }

    bool at_object() {
        skip_ws();
        return p_ < end_ && *p_ == '{';
    }

    bool finish() {
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return true;
    }

private:
    bool fail(std::string_view what) {
        std::size_t line = 1, column = 0;
        for (const char* q = begin_; q < p_ && q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        if (p_ < end_) ++column;
        error_ = fmt::format("{} at line {} column {}", what, line, column);
        return false;
    }

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    // After a member or element: ',' continues, `close` ends (closed_ set).
    bool after_item(char close, std::string_view expected, std::string_view eof) {
        skip_ws();
        closed_ = false;
        if (p_ == end_) return fail(eof);
        if (*p_ == close) {
            ++p_;
            closed_ = true;
            return true;
        }
        if (*p_ != ',') return fail(expected);
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == close) return fail("trailing comma");
        return true;
    }

    bool parse_key(std::string* out) {
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != '"') return fail("key must be a string");
        if (!parse_string(out)) return false;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail("expected `:`");
        ++p_;
        skip_ws();
        return true;
    }

    // `level` is the nesting level an array or object here would have.
    bool parse_value(Json* out, int level) {
        if (p_ == end_) return fail("EOF while parsing a value");
        switch (*p_) {
        case '{': return parse_object(out, level);
        case '[': return parse_array(out, level);
        case '"': {
            if (!out) return parse_string(nullptr);
            std::string s;
            if (!parse_string(&s)) return false;
            *out = std::move(s);
            return true;
        }
        case 't': return parse_literal("true", out, Json(true));
        case 'f': return parse_literal("false", out, Json(false));
        case 'n': return parse_literal("null", out, Json(nullptr));
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
            return fail("expected value");
        }
    }

    bool parse_literal(std::string_view word, Json* out, Json value) {
        for (char c : word) {
            if (p_ == end_) return fail("EOF while parsing a value");
            if (*p_ != c) return fail("expected value");
            ++p_;
        }
        if (out) *out = std::move(value);
        return true;
    }

    bool parse_object(Json* out, int level) {
        if (level > kMaxJsonDepth) return fail("recursion limit exceeded");
        ++p_;
        Json::object_t* map = nullptr;
        if (out) {
            *out = Json::object();
            map = &out->get_ref<Json::object_t&>();
        }
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string key;
        for (;;) {
            if (!parse_key(map ? &key : nullptr)) return false;
            // A repeated name keeps its last value.
            Json* slot = map ? &(*map)[std::move(key)] : nullptr;
            if (!parse_value(slot, level + 1)) return false;
            if (!after_item('}', "expected `,` or `}`", "EOF while parsing an object")) return false;
            if (closed_) return true;
        }
    }

    bool parse_array(Json* out, int level) {
        if (level > kMaxJsonDepth) return fail("recursion limit exceeded");
        ++p_;
        Json::array_t* items = nullptr;
        if (out) {
            *out = Json::array();
            items = &out->get_ref<Json::array_t&>();
        }
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            Json* slot = items ? &items->emplace_back() : nullptr;
            if (!parse_value(slot, level + 1)) return false;
            if (!after_item(']', "expected `,` or `]`", "EOF while parsing a list")) return false;
            if (closed_) return true;
        }
    }

    // First byte at or after q that is a quote, a backslash, a control byte
    // or a byte of 0x80 or above.
    const char* find_special(const char* q) const {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        if (kHasAvx2) {
            q = skip_plain_avx2(q, end_);
            if (end_ - q >= 32) return q;
        }
        while (end_ - q >= 16) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                                       _mm_cmplt_epi8(b, space));
            int mask = _mm_movemask_epi8(hit);
            if (mask != 0) return q + __builtin_ctz(static_cast<unsigned>(mask));
            q += 16;
        }
        for (; q < end_; ++q) {
            unsigned char c = static_cast<unsigned char>(*q);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return q;
        }
        return end_;
    }

    bool parse_hex4(std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return fail("EOF while parsing a string");
            char c = *p_;
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return fail("invalid escape");
            v = v * 16 + d;
            ++p_;
        }
        return true;
    }

    // p_ is at the opening quote; `out` may be null to only check the text.
    bool parse_string(std::string* out) {
        ++p_;
        if (out) out->clear();
        for (;;) {
            const char* q = find_special(p_);
            if (out) out->append(p_, q);
            p_ = q;
            if (p_ == end_) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c >= 0x80) {
                std::size_t n = util::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                if (n == 0) return fail("invalid UTF-8 in string");
                if (out) out->append(p_, n);
                p_ += n;
                continue;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            // Backslash.
            ++p_;
            if (p_ == end_) return fail("EOF while parsing a string");
            char e = *p_++;
            char plain;
            switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t cp;
                if (!parse_hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                        return fail("lone leading surrogate in hex escape");
                    p_ += 2;
                    std::uint32_t lo;
                    if (!parse_hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                continue;
            }
            default:
                --p_;
                return fail("invalid escape");
            }
            if (out) *out += plain;
        }
    }

    bool parse_number(Json* out) {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_ < '0' || *p_ > '9') return fail("invalid number");
        std::uint64_t magnitude = 0;
        bool too_big = false;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
        } else {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                unsigned d = static_cast<unsigned>(*p_ - '0');
                if (magnitude > (UINT64_MAX - d) / 10) too_big = true;
                if (!too_big) magnitude = magnitude * 10 + d;
                ++p_;
            }
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_) return fail("EOF while parsing a value");
            if (*p_ < '0' || *p_ > '9') return fail("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return fail("EOF while parsing a value");
            if (*p_ < '0' || *p_ > '9') return fail("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (!is_float && !too_big) {
            if (!negative) {
                if (out) *out = magnitude;
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                if (out) *out = static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
        }
        // Integers beyond 64 bits become floating point, like the literals
        // written with a fraction or an exponent.
        double v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc::result_out_of_range) {
            bool overflow;
            v = parse_double_slow(start, p_, overflow);
            if (overflow) return fail("number out of range");
        } else if (ec != std::errc() || ptr != p_) {
            return fail("invalid number");
        }
        if (out) *out = v;
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    bool closed_ = false;
    std::string error_;
};

}  // namespace

util::Result<Json> read_json(std::string_view text) {
    Parser parser(text);
    Json value;
    if (!parser.parse_document(&value)) return (parser.take_error());
    return value;
}

util::Result<std::vector<RawMember>> read_message_object(std::string_view text, std::string_view listed_member) {
    Parser parser(text);
    if (!parser.at_object()) {
        // Not an object: report a syntax fault first, else the wrong kind.
        Json value;
        if (!parser.parse_document(&value)) return (parser.take_error());
        return (invalid_type(value, "a message object"));
    }
    std::vector<RawMember> members;
    if (!parser.parse_member_list(members, listed_member, 1) || !parser.finish())
        return (parser.take_error());
    return members;
}

}  // namespace wox::rpc

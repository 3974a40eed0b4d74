// Reading of both message families from their JSON text: one table of fields
// per variant drives the matching of members, so every variant follows the
// same rules (tag anywhere, unknown members ignored, repeated known members
// refused, required members checked at the end).
#include <immintrin.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "rpc/json_reader.h"
#include "rpc/message.h"

namespace wox::rpc {
namespace {

using Problem = std::optional<util::Error>;

Problem read_uid(RawMember& m, Uid& out) {
    if (!m.value.is_string()) return invalid_type(m.value, "a UID string");
    auto uid = Uid::parse(m.value.get_ref<const std::string&>());
    if (!uid) return util::Error(uid.error().message());
    out = *uid;
    return std::nullopt;
}

Problem read_text(RawMember& m, std::string& out) {
    if (!m.value.is_string()) return invalid_type(m.value, "a string");
    out = std::move(m.value.get_ref<std::string&>());
    return std::nullopt;
}

Problem read_optional_text(RawMember& m, std::optional<std::string>& out) {
    if (m.value.is_null()) return std::nullopt;
    if (!m.value.is_string()) return invalid_type(m.value, "a string");
    out = std::move(m.value.get_ref<std::string&>());
    return std::nullopt;
}

template <class M>
struct Field {
    std::string_view name;
    bool required;
    Problem (*read)(RawMember&, M&);
};

// Matches `members` against `fields`; members named in `skip` were judged
// already (the tag).
template <class M, std::size_t N>
util::Result<M> read_fields(std::vector<RawMember>& members, const std::array<Field<M>, N>& fields,
                          std::string_view skip) {
    M message{};
    std::array<bool, N> seen{};
    for (RawMember& m : members) {
        if (m.name == skip) continue;
        for (std::size_t i = 0; i < N; ++i) {
            if (m.name != fields[i].name) continue;
            if (seen[i]) return util::Error(fmt::format("duplicate field `{}`", m.name));
            seen[i] = true;
            if (auto problem = fields[i].read(m, message)) return (std::move(*problem));
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i]) return missing_field(fields[i].name);
    }
    return message;
}

const std::array<Field<FailureInfo>, 5> kFailureInfoFields{{
    {"authenticationError", false, [](RawMember& m, FailureInfo& f) { return read_optional_text(m, f.authentication_error); }},
    {"securityError", false, [](RawMember& m, FailureInfo& f) { return read_optional_text(m, f.security_error); }},
    {"requestError", false, [](RawMember& m, FailureInfo& f) { return read_optional_text(m, f.request_error); }},
    {"transportError", false, [](RawMember& m, FailureInfo& f) { return read_optional_text(m, f.transport_error); }},
    {"producerCancelled", false, [](RawMember& m, FailureInfo& f) { return read_optional_text(m, f.producer_cancelled); }},
}};

// The `error` member; its object was kept as an ordered member list so that
// repeated members can be seen.
Problem read_failure_info(RawMember& m, std::optional<FailureInfo>& out, bool nullable) {
    if (!m.listed) {
        if (nullable && m.value.is_null()) return std::nullopt;
        return invalid_type(m.value, "struct FailureInfo");
    }
    auto info = read_fields(m.members, kFailureInfoFields, {});
    if (!info) return std::move(info).error();
    out = std::move(*info);
    return std::nullopt;
}

Problem read_count(RawMember& m, std::uint32_t& out) {
    const Json& v = m.value;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > UINT32_MAX) return util::Error(fmt::format("invalid value: integer `{}`, expected u32", n));
        out = static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || n > INT64_C(0xFFFFFFFF))
            return util::Error(fmt::format("invalid value: integer `{}`, expected u32", n));
        out = static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    return invalid_type(v, "u32");
}

const std::array<Field<CallRequest>, 4> kCallFields{{
    {"requestId", true, [](RawMember& m, CallRequest& c) { return read_uid(m, c.request_id); }},
    {"service", true, [](RawMember& m, CallRequest& c) { return read_text(m, c.service); }},
    {"method", true, [](RawMember& m, CallRequest& c) { return read_text(m, c.method); }},
    {"args", true,
     [](RawMember& m, CallRequest& c) -> Problem {
         if (!m.value.is_object()) return invalid_type(m.value, "a map");
         c.args = std::move(m.value.get_ref<Json::object_t&>());
         return std::nullopt;
     }},
}};

const std::array<Field<CallResult>, 2> kCallResultFields{{
    {"requestId", true, [](RawMember& m, CallResult& c) { return read_uid(m, c.request_id); }},
    {"result", true,
     [](RawMember& m, CallResult& c) -> Problem {
         c.result = std::move(m.value);
         return std::nullopt;
     }},
}};

const std::array<Field<Failure>, 2> kFailureFields{{
    {"requestId", true, [](RawMember& m, Failure& f) { return read_uid(m, f.request_id); }},
    {"error", true,
     [](RawMember& m, Failure& f) -> Problem {
         std::optional<FailureInfo> info;
         if (auto problem = read_failure_info(m, info, false)) return problem;
         f.error = std::move(*info);
         return std::nullopt;
     }},
}};

const std::array<Field<StreamData>, 2> kStreamDataFields{{
    {"streamId", true, [](RawMember& m, StreamData& s) { return read_uid(m, s.stream_id); }},
    {"data", true,
     [](RawMember& m, StreamData& s) -> Problem {
         s.data = std::move(m.value);
         return std::nullopt;
     }},
}};

const std::array<Field<StreamClosed>, 2> kStreamClosedFields{{
    {"streamId", true, [](RawMember& m, StreamClosed& s) { return read_uid(m, s.stream_id); }},
    {"error", false, [](RawMember& m, StreamClosed& s) { return read_failure_info(m, s.error, true); }},
}};

const std::array<Field<StreamNext>, 2> kStreamNextFields{{
    {"streamId", true, [](RawMember& m, StreamNext& s) { return read_uid(m, s.stream_id); }},
    {"count", true, [](RawMember& m, StreamNext& s) { return read_count(m, s.count); }},
}};

const std::array<Field<Cancel>, 1> kCancelFields{{
    {"requestId", true, [](RawMember& m, Cancel& c) { return read_uid(m, c.request_id); }},
}};

const std::array<Field<RouteOpened>, 1> kOpenedFields{{
    {"address", true, [](RawMember& m, RouteOpened& r) { return read_uid(m, r.address); }},
}};

const std::array<Field<RouteClosed>, 1> kClosedFields{{
    {"address", true, [](RawMember& m, RouteClosed& r) { return read_uid(m, r.address); }},
}};

const std::array<Field<Envelope>, 3> kEnvelopeFields{{
    {"destination", true, [](RawMember& m, Envelope& e) { return read_uid(m, e.destination); }},
    {"origin", true, [](RawMember& m, Envelope& e) { return read_uid(m, e.origin); }},
    {"payload", true, [](RawMember& m, Envelope& e) { return read_text(m, e.payload); }},
}};

// The tag: exactly one `type` member holding one of `tags`; returns its index.
template <std::size_t N>
util::Result<std::size_t> read_tag(const std::vector<RawMember>& members, const std::array<std::string_view, N>& tags) {
    const RawMember* type = nullptr;
    for (const RawMember& m : members) {
        if (m.name != "type") continue;
        if (type) return util::Error("duplicate field `type`");
        type = &m;
    }
    if (!type) return missing_field("type");
    if (type->listed || !type->value.is_string()) return (invalid_type(type->value, "variant identifier"));
    const auto& tag = type->value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (tag == tags[i]) return i;
    }
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) expected += ", ";
        expected += fmt::format("`{}`", tags[i]);
    }
    return util::Error(fmt::format("unknown variant `{}`, expected one of {}", tag, expected));
}

template <class Out, class M, std::size_t N>
util::Result<Out> read_variant(std::vector<RawMember>& members, const std::array<Field<M>, N>& fields) {
    auto message = read_fields(members, fields, "type");
    if (!message) return (std::move(message).error());
    return util::Result<Out>(std::move(*message));
}

// Printable ASCII other than the quote and the backslash: a JSON string
// holds such text as it is, and writing it back gives the same bytes.
bool plain_at(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// All ones where the byte at `p` is plain. Signed compares: bytes of 0x80
// and above are negative, so not above 0x1F.
__attribute__((target("avx2"), always_inline)) inline __m256i plain_bytes_avx2(const char* p) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i inside =
        _mm256_and_si256(_mm256_cmpgt_epi8(b, _mm256_set1_epi8(0x1F)), _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7F), b));
    const __m256i special =
        _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\')));
    return _mm256_andnot_si256(special, inside);
}

__attribute__((target("avx2"))) std::size_t plain_prefix_avx2(const char* p, std::size_t n) {
    std::size_t i = 0;
    // Long texts (chunk data) are judged 128 bytes at a time, with one test each.
    for (; i + 128 <= n; i += 128) {
        const __m256i all = _mm256_and_si256(_mm256_and_si256(plain_bytes_avx2(p + i), plain_bytes_avx2(p + i + 32)),
                                             _mm256_and_si256(plain_bytes_avx2(p + i + 64), plain_bytes_avx2(p + i + 96)));
        if (static_cast<unsigned>(_mm256_movemask_epi8(all)) != 0xFFFFFFFFu) return i;
    }
    for (; i + 32 <= n; i += 32) {
        if (static_cast<unsigned>(_mm256_movemask_epi8(plain_bytes_avx2(p + i))) != 0xFFFFFFFFu) break;
    }
    return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

bool plain(std::string_view text) {
    std::size_t i = kHasAvx2 ? plain_prefix_avx2(text.data(), text.size()) : 0;
    for (; i < text.size(); ++i)
        if (!plain_at(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Takes `literal` off the front of `text`.
bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// Takes plain text up to (not including) `end` off the front of `text`.
bool take_plain_until(std::string_view& text, char end, std::string_view& out) {
    const auto at = text.find(end);
    if (at == std::string_view::npos) return false;
    out = text.substr(0, at);
    text.remove_prefix(at);
    return plain(out);
}

// An envelope whose payload is a chunk item, written exactly as peers write
// it: every member in place, no whitespace, no escape beyond the payload's
// own quotes. Such a frame reads the same in one pass as in two; nullopt
// sends every other frame (and every fault) through the two passes.
std::optional<Envelope> read_chunk_frame(std::string_view text) {
    std::string_view destination, origin, stream, data;
    if (!take(text, R"({"type":"envelope","destination":")")) return std::nullopt;
    if (!take_plain_until(text, '"', destination) || !take(text, R"(","origin":")")) return std::nullopt;
    if (!take_plain_until(text, '"', origin)) return std::nullopt;
    if (!take(text, R"(","payload":"{\"type\":\"stream_data\",\"streamId\":\")")) return std::nullopt;
    if (!take_plain_until(text, '\\', stream) || !take(text, R"(\",\"data\":\")")) return std::nullopt;
    constexpr std::string_view kEnd = R"(\"}"})";
    if (!text.ends_with(kEnd)) return std::nullopt;
    data = text.substr(0, text.size() - kEnd.size());
    if (!plain(data)) return std::nullopt;
    auto d = Uid::parse(destination);
    auto o = Uid::parse(origin);
    auto s = Uid::parse(stream);
    if (!d || !o || !s) return std::nullopt;
    return Envelope(*d, *o, StreamData{*s, Json(std::string(data))});
}

constexpr std::array<std::string_view, 7> kRpcTags{"call",          "call_result", "call_failure", "stream_data",
                                                   "stream_closed", "stream_next", "cancel_call"};
constexpr std::array<std::string_view, 3> kTransportTags{"opened", "closed", "envelope"};

}  // namespace

util::Result<RpcMessage> RpcMessage::from_json(std::string_view text) {
    auto members = read_message_object(text, "error");
    if (!members) return (std::move(members).error());
    auto tag = read_tag(*members, kRpcTags);
    if (!tag) return (std::move(tag).error());
    switch (*tag) {
    case 0: return read_variant<RpcMessage>(*members, kCallFields);
    case 1: return read_variant<RpcMessage>(*members, kCallResultFields);
    case 2: return read_variant<RpcMessage>(*members, kFailureFields);
    case 3: return read_variant<RpcMessage>(*members, kStreamDataFields);
    case 4: return read_variant<RpcMessage>(*members, kStreamClosedFields);
    case 5: return read_variant<RpcMessage>(*members, kStreamNextFields);
    default: return read_variant<RpcMessage>(*members, kCancelFields);
    }
}

util::Result<TransportMessage> TransportMessage::from_json(std::string_view text) {
    auto members = read_message_object(text, {});
    if (!members) return (std::move(members).error());
    auto tag = read_tag(*members, kTransportTags);
    if (!tag) return (std::move(tag).error());
    switch (*tag) {
    case 0: return read_variant<TransportMessage>(*members, kOpenedFields);
    case 1: return read_variant<TransportMessage>(*members, kClosedFields);
    default: return read_variant<TransportMessage>(*members, kEnvelopeFields);
    }
}

util::Result<TransportMessage> TransportMessage::from_frame(std::string_view text) {
    if (auto envelope = read_chunk_frame(text)) return TransportMessage(std::move(*envelope));
    return from_json(text);
}

util::Result<RpcMessage> Envelope::read_payload() && {
    if (read_ahead) {
        StreamData item = std::move(*read_ahead);
        read_ahead.reset();
        payload = std::string();
        return RpcMessage(std::move(item));
    }
    const std::string text = std::move(payload);
    payload = std::string();
    return RpcMessage::from_json(text);
}

}  // namespace wox::rpc

#include "rpc/message.h"

#include <fmt/format.h>

#include "rpc/base64.h"
#include "rpc/json_writer.h"
#include "util/overloaded.h"

namespace wox::rpc {
namespace {

// ,"name":  (the name is a fixed ASCII literal, needing no escapes)
void append_name(std::string& out, std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
}

void append_head(std::string& out, std::string_view tag) {
    out += "{\"type\":\"";
    out += tag;
    out += '"';
}

void append_uid(std::string& out, std::string_view name, const Uid& uid) {
    append_name(out, name);
    append_json_string(out, uid.as_str());
}

// Room for the fixed parts of a message; the trees grow the text as needed.
// Room for a message around `value`: its strings (a chunk, bare or inside a
// result object) and some more, so the text is not regrown while written.
std::size_t size_hint(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size() + 96;
    if (value.is_binary()) return base64_length(value.get_binary().size()) + 96;
    std::size_t hint = 128;
    if (value.is_object())
        for (const auto& [name, member] : value.items())
            if (member.is_string()) hint += name.size() + member.get_ref<const std::string&>().size() + 8;
    return hint;
}

// The text of a chunk item as its frame holds it, escaped once more: quotes
// gain a backslash, the identifier and the Base64 text need no escapes.
constexpr std::string_view kChunkHead = "{\\\"type\\\":\\\"stream_data\\\",\\\"streamId\\\":\\\"";
constexpr std::string_view kChunkData = "\\\",\\\"data\\\":";
// The same parts unescaped, for the payload's own length.
constexpr std::size_t kChunkFixed = std::string_view("{\"type\":\"stream_data\",\"streamId\":\"").size() +
                                    std::string_view("\",\"data\":").size() + std::string_view("}").size();

bool is_plain(std::string_view text) {
    for (char c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Bytes, or a text needing no escapes: its JSON escaped once more only has
// a backslash before each of its two quotes.
bool is_plain_leaf(const Json& value) {
    return value.is_binary() || (value.is_string() && is_plain(value.get_ref<const std::string&>()));
}

// Such a leaf, or an object of them (a file's chunk inside its result).
bool is_plain_data(const Json& value) {
    if (is_plain_leaf(value)) return true;
    if (!value.is_object()) return false;
    for (const auto& [name, member] : value.get_ref<const Json::object_t&>())
        if (!is_plain(name) || !is_plain_leaf(member)) return false;
    return true;
}

// A chunk item whose payload can be written straight into the frame.
bool is_plain_chunk(const StreamData& item) {
    return is_plain_data(item.data) && is_plain(item.stream_id.as_str());
}

// The length of a plain value's JSON text, unescaped.
std::size_t plain_length(const Json& value) {
    if (value.is_binary()) return base64_length(value.get_binary().size()) + 2;
    if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
    const auto& members = value.get_ref<const Json::object_t&>();
    std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
    for (const auto& [name, member] : members) n += name.size() + 3 + plain_length(member);
    return n;
}

// The quotes in that text, each gaining a backslash in the frame.
std::size_t plain_quotes(const Json& value) {
    if (!value.is_object()) return 2;
    return 4 * value.get_ref<const Json::object_t&>().size();
}

void append_escaped_leaf(std::string& out, const Json& value) {
    out += "\\\"";
    if (value.is_binary())
        append_base64(out, value.get_binary());
    else
        out += value.get_ref<const std::string&>();
    out += "\\\"";
}

void append_escaped_data(std::string& out, const Json& value) {
    if (!value.is_object()) return append_escaped_leaf(out, value);
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        out += "\\\"";
        out += name;
        out += "\\\":";
        append_escaped_leaf(out, member);
    }
    out += '}';
}

// Writes the payload member of an envelope carrying a chunk item: the Base64
// text goes straight into the frame, with no text of the payload in between.
void append_chunk_payload(std::string& out, const StreamData& item) {
    const std::string_view id = item.stream_id.as_str();
    // Every quote of the payload gains a backslash; the fixed parts hold 10.
    out.reserve(out.size() + kChunkFixed + 10 + id.size() + plain_length(item.data) + plain_quotes(item.data) + 2);
    out += '"';
    out += kChunkHead;
    out += id;
    out += kChunkData;
    append_escaped_data(out, item.data);
    out += '}';
    out += '"';
}

}  // namespace

void FailureInfo::write_json(std::string& out) const {
    out += '{';
    bool first = true;
    auto member = [&](std::string_view name, const std::optional<std::string>& text) {
        if (!text) return;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += name;
        out += "\":";
        append_json_string(out, *text);
    };
    member("authenticationError", authentication_error);
    member("securityError", security_error);
    member("requestError", request_error);
    member("transportError", transport_error);
    member("producerCancelled", producer_cancelled);
    out += '}';
}

void to_json(Json& j, const FailureInfo& info) {
    j = Json::object();
    auto member = [&](const char* name, const std::optional<std::string>& text) {
        if (text) j[name] = *text;
    };
    member("authenticationError", info.authentication_error);
    member("securityError", info.security_error);
    member("requestError", info.request_error);
    member("transportError", info.transport_error);
    member("producerCancelled", info.producer_cancelled);
}

void RpcMessage::write_json(std::string& out) const {
    std::visit(util::Overloaded{
                   [&](const CallRequest& m) {
                       append_head(out, "call");
                       append_uid(out, "requestId", m.request_id);
                       append_name(out, "service");
                       append_json_string(out, m.service);
                       append_name(out, "method");
                       append_json_string(out, m.method);
                       append_name(out, "args");
                       append_json_object(out, m.args);
                   },
                   [&](const CallResult& m) {
                       append_head(out, "call_result");
                       append_uid(out, "requestId", m.request_id);
                       append_name(out, "result");
                       append_json(out, m.result);
                   },
                   [&](const Failure& m) {
                       append_head(out, "call_failure");
                       append_uid(out, "requestId", m.request_id);
                       append_name(out, "error");
                       m.error.write_json(out);
                   },
                   [&](const StreamData& m) {
                       append_head(out, "stream_data");
                       append_uid(out, "streamId", m.stream_id);
                       append_name(out, "data");
                       append_json(out, m.data);
                   },
                   [&](const StreamClosed& m) {
                       append_head(out, "stream_closed");
                       append_uid(out, "streamId", m.stream_id);
                       append_name(out, "error");
                       if (m.error)
                           m.error->write_json(out);
                       else
                           out += "null";
                   },
                   [&](const StreamNext& m) {
                       append_head(out, "stream_next");
                       append_uid(out, "streamId", m.stream_id);
                       append_name(out, "count");
                       out += fmt::format_int(m.count).str();
                   },
                   [&](const Cancel& m) {
                       append_head(out, "cancel_call");
                       append_uid(out, "requestId", m.request_id);
                   },
               },
               value);
    out += '}';
}

std::string RpcMessage::to_json() const {
    std::string out;
    if (auto* data = std::get_if<StreamData>(&value))
        out.reserve(size_hint(data->data));
    else if (auto* result = std::get_if<CallResult>(&value))
        out.reserve(size_hint(result->result));
    write_json(out);
    return out;
}

void TransportMessage::write_json(std::string& out) const {
    std::visit(util::Overloaded{
                   [&](const RouteOpened& m) {
                       append_head(out, "opened");
                       append_uid(out, "address", m.address);
                   },
                   [&](const RouteClosed& m) {
                       append_head(out, "closed");
                       append_uid(out, "address", m.address);
                   },
                   [&](const Envelope& m) {
                       append_head(out, "envelope");
                       append_uid(out, "destination", m.destination);
                       append_uid(out, "origin", m.origin);
                       append_name(out, "payload");
                       if (!m.read_ahead)
                           append_json_string(out, m.payload);
                       else if (is_plain_chunk(*m.read_ahead))
                           append_chunk_payload(out, *m.read_ahead);
                       else
                           append_json_string(out, m.payload_text());
                   },
               },
               value);
    out += '}';
}

std::string TransportMessage::to_json() const {
    std::string out;
    if (auto* envelope = std::get_if<Envelope>(&value))
        // The payload's quotes gain a backslash each.
        out.reserve(envelope->payload.size() + envelope->payload.size() / 16 + 160);
    write_json(out);
    return out;
}

std::size_t Envelope::payload_size_hint() const {
    if (!read_ahead) return payload.size();
    if (is_plain_chunk(*read_ahead))
        return kChunkFixed + read_ahead->stream_id.size() + plain_length(read_ahead->data);
    return size_hint(read_ahead->data);
}

std::string Envelope::payload_text() const {
    if (!read_ahead) return payload;
    return RpcMessage(*read_ahead).to_json();
}

TransportMessage make_envelope(const Uid& origin, const Uid& destination, RpcMessage message) {
    std::string payload = message.to_json();
    // The message goes with this scope; only its text travels on.
    return Envelope{destination, origin, std::move(payload)};
}

}  // namespace wox::rpc

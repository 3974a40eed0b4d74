// The two layers of the wire protocol: a `TransportMessage` per WebSocket
// text frame (route opened, route closed, or an `Envelope`), and the
// `RpcMessage` carried as the text of an envelope's payload. Messages are
// written member by member in a fixed order, `type` first; they are read in
// two passes (the frame, then the payload when the executor takes it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "rpc/read_errors.h"
#include "util/uid.h"

namespace wox::rpc {

using Json = nlohmann::json;
using util::Uid;

// The request error of a stream closed because its receiver fell too far
// behind.
inline constexpr const char* kStreamOverflowText =
    "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention";

// Why a call or a stream failed; which member is present tells the kind.
struct FailureInfo {
    std::optional<std::string> authentication_error;
    std::optional<std::string> security_error;
    std::optional<std::string> request_error;
    std::optional<std::string> transport_error;
    std::optional<std::string> producer_cancelled;

    // The form of every failure the framework itself reports.
    static FailureInfo from_request_error(std::string text) {
        FailureInfo info;
        info.request_error = std::move(text);
        return info;
    }

    void write_json(std::string& out) const;
    std::string debug_text() const;
    bool operator==(const FailureInfo&) const = default;
};

// Written into value trees with the members in name order, as trees are.
void to_json(Json& j, const FailureInfo& info);

struct CallRequest {
    Uid request_id;
    std::string service;
    std::string method;
    Json::object_t args;
    bool operator==(const CallRequest&) const = default;
};

struct CallResult {
    Uid request_id;
    Json result;
    bool operator==(const CallResult&) const = default;
};

struct Failure {
    Uid request_id;
    FailureInfo error;
    bool operator==(const Failure&) const = default;
};

struct StreamData {
    Uid stream_id;
    Json data;
    bool operator==(const StreamData&) const = default;
};

struct StreamClosed {
    Uid stream_id;
    std::optional<FailureInfo> error;  // absent: the stream ended normally
    bool operator==(const StreamClosed&) const = default;
};

struct StreamNext {
    Uid stream_id;
    std::uint32_t count = 0;
    bool operator==(const StreamNext&) const = default;
};

struct Cancel {
    Uid request_id;
    bool operator==(const Cancel&) const = default;
};

struct RpcMessage {
    using Variant = std::variant<CallRequest, CallResult, Failure, StreamData, StreamClosed, StreamNext, Cancel>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, RpcMessage>)
    RpcMessage(T&& v) : value(std::forward<T>(v)) {}

    // Compact JSON text; never fails.
    std::string to_json() const;
    void write_json(std::string& out) const;
    static util::Result<RpcMessage> from_json(std::string_view text);

    // CallRequest { request_id: ..., ... } for log lines.
    std::string debug_text() const;
    bool operator==(const RpcMessage&) const = default;
};

struct RouteOpened {
    Uid address;
    bool operator==(const RouteOpened&) const = default;
};

struct RouteClosed {
    Uid address;
    bool operator==(const RouteClosed&) const = default;
};

struct Envelope {
    Envelope() = default;
    Envelope(Uid to, Uid from, std::string text) : destination(to), origin(from), payload(std::move(text)) {}
    Envelope(Uid to, Uid from, StreamData item) : destination(to), origin(from), read_ahead(std::move(item)) {}

    Uid destination;
    Uid origin;
    std::string payload;  // the complete JSON text of one RpcMessage
    // A chunk item read together with its frame (TransportMessage::from_frame),
    // or one to send whose text is written only into its frame; `payload` is
    // then empty and stands for that item's text.
    std::optional<StreamData> read_ahead;

    // Second reading pass: the payload as an RpcMessage. The payload text is
    // released whether or not it reads.
    util::Result<RpcMessage> read_payload() &&;
    // The payload's text, also of an item read ahead.
    std::string payload_text() const;
    // The payload text's length, exact for chunks of bytes; no text is made.
    std::size_t payload_size_hint() const;

    std::string debug_text() const;
    bool operator==(const Envelope& other) const {
        return destination == other.destination && origin == other.origin && payload_text() == other.payload_text();
    }
};

struct TransportMessage {
    using Variant = std::variant<RouteOpened, RouteClosed, Envelope>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, TransportMessage>)
    TransportMessage(T&& v) : value(std::forward<T>(v)) {}

    // Compact JSON text of one frame; never fails.
    std::string to_json() const;
    void write_json(std::string& out) const;
    // Reads one frame; an envelope's payload is kept as text, unread.
    static util::Result<TransportMessage> from_json(std::string_view text);
    // Reads one frame as from_json does, and its payload with it when that is
    // a chunk item in the form peers write (no spaces, no escapes): one pass
    // over the bytes instead of two. Anything else goes through from_json.
    static util::Result<TransportMessage> from_frame(std::string_view text);

    std::string debug_text() const;
    bool operator==(const TransportMessage&) const = default;
};

// Writes `message` and wraps its text in an envelope from `origin` to
// `destination`.
TransportMessage make_envelope(const Uid& origin, const Uid& destination, RpcMessage message);

// "None", or "Some(FailureInfo { ... })": the error of a closed stream.
std::string debug_text(const std::optional<FailureInfo>& error);

}  // namespace wox::rpc

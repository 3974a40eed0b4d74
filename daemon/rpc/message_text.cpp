// Diagnostic texts of the wire messages for log lines: records as
// `Name { field: value, ... }` with snake_case field names, identifiers bare,
// texts quoted, value trees as compact JSON.
#include <fmt/format.h>

#include "rpc/json_writer.h"
#include "rpc/message.h"
#include "util/debug_text.h"
#include "util/overloaded.h"

namespace wox::rpc {
namespace {

// Builds `Name { a: x, b: y }`, or `Name` when no field is shown.
class Record {
public:
    explicit Record(std::string_view name) : out_(name) {}

    Record& raw(std::string_view field, std::string_view text) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += field;
        out_ += ": ";
        out_ += text;
        return *this;
    }
    Record& text(std::string_view field, std::string_view value) { return raw(field, util::debug_quoted(value)); }
    Record& uid(std::string_view field, const Uid& value) { return raw(field, value.as_str()); }
    Record& json(std::string_view field, const Json& value) { return raw(field, to_compact_json(value)); }
    Record& object(std::string_view field, const Json::object_t& members) {
        std::string text;
        append_json_object(text, members);
        return raw(field, text);
    }

    std::string finish() {
        if (!first_) out_ += " }";
        return std::move(out_);
    }

private:
    std::string out_;
    bool first_ = true;
};

}  // namespace

std::string FailureInfo::debug_text() const {
    Record r("FailureInfo");
    auto member = [&](std::string_view name, const std::optional<std::string>& text) {
        if (text) r.text(name, *text);
    };
    member("authentication_error", authentication_error);
    member("security_error", security_error);
    member("producer_cancelled", producer_cancelled);
    member("request_error", request_error);
    member("transport_error", transport_error);
    return r.finish();
}

std::string debug_text(const std::optional<FailureInfo>& error) {
    return error ? "Some(" + error->debug_text() + ")" : "None";
}

std::string RpcMessage::debug_text() const {
    return std::visit(
        util::Overloaded{
            [](const CallRequest& m) {
                return Record("CallRequest")
                    .uid("request_id", m.request_id)
                    .text("service", m.service)
                    .text("method", m.method)
                    .object("args", m.args)
                    .finish();
            },
            [](const CallResult& m) {
                return Record("CallResult").uid("request_id", m.request_id).json("result", m.result).finish();
            },
            [](const Failure& m) {
                return Record("Failure").uid("request_id", m.request_id).raw("error", m.error.debug_text()).finish();
            },
            [](const StreamData& m) {
                return Record("StreamData").uid("stream_id", m.stream_id).json("data", m.data).finish();
            },
            [](const StreamClosed& m) {
                return Record("StreamClosed")
                    .uid("stream_id", m.stream_id)
                    .raw("error", rpc::debug_text(m.error))
                    .finish();
            },
            [](const StreamNext& m) {
                return Record("StreamNext")
                    .uid("stream_id", m.stream_id)
                    .raw("count", fmt::format_int(m.count).str())
                    .finish();
            },
            [](const Cancel& m) { return Record("Cancel").uid("request_id", m.request_id).finish(); },
        },
        value);
}

std::string Envelope::debug_text() const {
    return Record("Envelope").uid("destination", destination).uid("origin", origin).text("payload", payload_text()).finish();
}

std::string TransportMessage::debug_text() const {
    return std::visit(util::Overloaded{
                          [](const RouteOpened& m) { return Record("RouteOpened").uid("address", m.address).finish(); },
                          [](const RouteClosed& m) { return Record("RouteClosed").uid("address", m.address).finish(); },
                          [](const Envelope& m) { return "Envelope(" + m.debug_text() + ")"; },
                      },
                      value);
}

}  // namespace wox::rpc

#include <gtest/gtest.h>

#include "rpc/message.h"

// Named, not anonymous: the folder's tests are compiled together.
namespace message_text_test {

using namespace wox::rpc;

Uid U(std::string_view text) { return *Uid::parse(text); }

TEST(MessageDiagnosticText, EveryMessageType) {
    FailureInfo two;
    two.request_error = "bad \"x\"";
    two.producer_cancelled = "p";
    FailureInfo all;
    all.authentication_error = "a";
    all.security_error = "s";
    all.request_error = "r";
    all.transport_error = "t";
    all.producer_cancelled = "p";

    struct Case {
        RpcMessage message;
        std::string text;
    };
    const Case cases[] = {
        {CallRequest{U("r1"), "orchard.api.FsApi", "delete", {{"recursive", true}, {"path", "p"}}},
         R"(CallRequest { request_id: r1, service: "orchard.api.FsApi", method: "delete", args: {"path":"p","recursive":true} })"},
        {CallResult{U("r1"), Json::object()}, "CallResult { request_id: r1, result: {} }"},
        {Failure{U("r1"), FailureInfo::from_request_error("boom")},
         R"(Failure { request_id: r1, error: FailureInfo { request_error: "boom" } })"},
        {Failure{U("r1"), FailureInfo{}}, "Failure { request_id: r1, error: FailureInfo }"},
        // Diagnostic order differs from the wire order.
        {Failure{U("r1"), all},
         R"(Failure { request_id: r1, error: FailureInfo { authentication_error: "a", security_error: "s", )"
         R"(producer_cancelled: "p", request_error: "r", transport_error: "t" } })"},
        {StreamData{U("s1"), Json("Zm9v")}, R"(StreamData { stream_id: s1, data: "Zm9v" })"},
        {StreamClosed{U("s1"), std::nullopt}, "StreamClosed { stream_id: s1, error: None }"},
        {StreamClosed{U("s1"), two},
         R"(StreamClosed { stream_id: s1, error: Some(FailureInfo { producer_cancelled: "p", request_error: "bad \"x\"" }) })"},
        {StreamNext{U("s1"), 100}, "StreamNext { stream_id: s1, count: 100 }"},
        {Cancel{U("r\"2")}, "Cancel { request_id: r\"2 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.debug_text(), c.text);
}

TEST(MessageDiagnosticText, TransportMessagesAndTheOptionalFailure) {
    EXPECT_EQ(TransportMessage(RouteOpened{U("a")}).debug_text(), "RouteOpened { address: a }");
    EXPECT_EQ(TransportMessage(RouteClosed{U("a")}).debug_text(), "RouteClosed { address: a }");
    EXPECT_EQ(TransportMessage(Envelope{U("d"), U("o"), "{\"type\":\"x\"}\n"}).debug_text(),
              R"(Envelope(Envelope { destination: d, origin: o, payload: "{\"type\":\"x\"}\n" }))");
    EXPECT_EQ(debug_text(std::optional<FailureInfo>()), "None");
    EXPECT_EQ(debug_text(std::optional<FailureInfo>(FailureInfo{})), "Some(FailureInfo)");
}

}  // namespace message_text_test

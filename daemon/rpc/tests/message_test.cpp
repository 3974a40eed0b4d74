#include <functional>

#include <gtest/gtest.h>

#include "rpc/base64.h"
#include "rpc/message.h"
#include "rpc/rpc_result.h"

namespace {

using namespace wox::rpc;

Uid U(std::string_view text) { return *Uid::parse(text); }

FailureInfo request_error(std::string text) { return FailureInfo::from_request_error(std::move(text)); }

// A stand-in for a service's error type inside an RpcResult.
struct TestIoError {
    std::string message;
};
void to_json(Json& j, const TestIoError& e) { j = {{"type", "Other"}, {"message", e.message}}; }

struct WriteCase {
    RpcMessage message;
    std::string json;
};

std::vector<WriteCase> write_cases() {
    FailureInfo all;
    all.authentication_error = "a";
    all.security_error = "s";
    all.request_error = "r";
    all.transport_error = "t";
    all.producer_cancelled = "p";
    FailureInfo cancelled;
    cancelled.producer_cancelled = "gone";

    Json::object_t args;
    args["recursive"] = true;
    args["path"] = {{"root", {{"type", "/"}}}, {"components", {"tmp", "x"}}};

    return {
        {CallRequest{U("r1"), "orchard.api.FsApi", "delete", args},
         R"({"type":"call","requestId":"r1","service":"orchard.api.FsApi","method":"delete",)"
         R"("args":{"path":{"components":["tmp","x"],"root":{"type":"/"}},"recursive":true}})"},
        {CallRequest{U("r1"), "s", "m", {}}, R"({"type":"call","requestId":"r1","service":"s","method":"m","args":{}})"},
        {CallResult{U("r2"), Json(RpcResult<Unit, TestIoError>::success(Unit{}))},
         R"({"type":"call_result","requestId":"r2","result":{"type":"success","value":{}}})"},
        {CallResult{U("r2"), Json(RpcResult<Unit, TestIoError>::failure(TestIoError{"denied"}))},
         R"({"type":"call_result","requestId":"r2","result":{"error":{"message":"denied","type":"Other"},"type":"failure"}})"},
        {CallResult{U("r2"), Json(RpcResult<Base64, TestIoError>::success(Base64::copy_of("foo")))},
         R"({"type":"call_result","requestId":"r2","result":{"type":"success","value":"Zm9v"}})"},
        {CallResult{U("r2"), Json(nullptr)}, R"({"type":"call_result","requestId":"r2","result":null})"},
        {CallResult{U("r2"), Json(Unit{})}, R"({"type":"call_result","requestId":"r2","result":{}})"},
        {Failure{U("r3"), request_error("Unknown service \"x\"")},
         R"({"type":"call_failure","requestId":"r3","error":{"requestError":"Unknown service \"x\""}})"},
        {Failure{U("r3"), all},
         R"({"type":"call_failure","requestId":"r3","error":{"authenticationError":"a","securityError":"s",)"
         R"("requestError":"r","transportError":"t","producerCancelled":"p"}})"},
        {Failure{U("r3"), FailureInfo{}}, R"({"type":"call_failure","requestId":"r3","error":{}})"},
        {StreamData{U("s1"), Json(Base64::copy_of("foob"))}, R"({"type":"stream_data","streamId":"s1","data":"Zm9vYg=="})"},
        {StreamData{U("s1"), Json::array({1, "two", nullptr})}, R"({"type":"stream_data","streamId":"s1","data":[1,"two",null]})"},
        {StreamClosed{U("s1"), std::nullopt}, R"({"type":"stream_closed","streamId":"s1","error":null})"},
        {StreamClosed{U("s1"), FailureInfo{}}, R"({"type":"stream_closed","streamId":"s1","error":{}})"},
        {StreamClosed{U("s1"), cancelled}, R"({"type":"stream_closed","streamId":"s1","error":{"producerCancelled":"gone"}})"},
        {StreamNext{U("s1"), 100}, R"({"type":"stream_next","streamId":"s1","count":100})"},
        {StreamNext{U("s1"), 0}, R"({"type":"stream_next","streamId":"s1","count":0})"},
        {StreamNext{U("s1"), 4294967295u}, R"({"type":"stream_next","streamId":"s1","count":4294967295})"},
        {Cancel{U("r4")}, R"({"type":"cancel_call","requestId":"r4"})"},
        {Cancel{U("a\"b\\c\n")}, R"({"type":"cancel_call","requestId":"a\"b\\c\n"})"},
        {Cancel{Uid()}, R"({"type":"cancel_call","requestId":""})"},
    };
}

TEST(RpcMessageWrite, EveryVariantByteExact) {
    for (const auto& c : write_cases()) EXPECT_EQ(c.message.to_json(), c.json);
}

TEST(RpcMessageWrite, WhatIsWrittenReadsBackEqual) {
    for (const auto& c : write_cases()) {
        auto back = RpcMessage::from_json(c.json);
        ASSERT_TRUE(back.ok()) << c.json << ": " << back.error().message();
        EXPECT_EQ(*back, c.message) << c.json;
        EXPECT_EQ(back->to_json(), c.json);
    }
}

TEST(RpcMessageWrite, TextThatIsNotUtf8IsWrittenLossily) {
    const std::string r = "\xEF\xBF\xBD";
    RpcMessage failure = Failure{U("r"), request_error("bad \xFF name")};
    EXPECT_EQ(failure.to_json(), "{\"type\":\"call_failure\",\"requestId\":\"r\",\"error\":{\"requestError\":\"bad " + r +
                                     " name\"}}");
    RpcMessage result = CallResult{U("r"), Json{{"name\xC3", "x\xC0"}}};
    EXPECT_EQ(result.to_json(), "{\"type\":\"call_result\",\"requestId\":\"r\",\"result\":{\"name" + r + "\":\"x" + r + "\"}}");
    EXPECT_TRUE(RpcMessage::from_json(result.to_json()).ok());
}

TEST(TransportMessageWrite, EveryVariantByteExact) {
    struct Case {
        TransportMessage message;
        std::string json;
    };
    const Case cases[] = {
        {RouteOpened{U("peer")}, R"({"type":"opened","address":"peer"})"},
        {RouteClosed{U("peer")}, R"({"type":"closed","address":"peer"})"},
        {Envelope{U("d"), U("o"), R"({"type":"cancel_call","requestId":"r"})"},
         R"({"type":"envelope","destination":"d","origin":"o","payload":"{\"type\":\"cancel_call\",\"requestId\":\"r\"}"})"},
        {Envelope{U("d"), U("o"), ""}, R"({"type":"envelope","destination":"d","origin":"o","payload":""})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.to_json(), c.json);
        auto back = TransportMessage::from_json(c.json);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, c.message);
    }
}

TEST(MakeEnvelope, WrapsTheMessageTextFromOriginToDestination) {
    auto message = make_envelope(U("daemon"), U("peer"), Cancel{U("r\"1")});
    const auto* envelope = std::get_if<Envelope>(&message.value);
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(envelope->origin, U("daemon"));
    EXPECT_EQ(envelope->destination, U("peer"));
    EXPECT_EQ(envelope->payload, R"({"type":"cancel_call","requestId":"r\"1"})");
    EXPECT_EQ(message.to_json(),
              R"({"type":"envelope","destination":"peer","origin":"daemon",)"
              R"("payload":"{\"type\":\"cancel_call\",\"requestId\":\"r\\\"1\"}"})");

    // Both passes give back the message.
    auto frame = TransportMessage::from_json(message.to_json());
    ASSERT_TRUE(frame.ok());
    auto inner = std::move(std::get<Envelope>(frame->value)).read_payload();
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(*inner, RpcMessage(Cancel{U("r\"1")}));
}

struct ReadCase {
    std::string json;
    RpcMessage expected;
};

TEST(RpcMessageRead, AcceptedForms) {
    Json::object_t args;
    args["a"] = 2;
    args["b"] = Json::array({1});
    const ReadCase cases[] = {
        // The tag may stand anywhere; unknown members of any value are ignored.
        {R"({"requestId":"r","type":"cancel_call"})", Cancel{U("r")}},
        {R"({"x":{"deep":[1,{"y":null}]},"requestId":"r","Type":"call","type":"cancel_call","extra":"e"})", Cancel{U("r")}},
        {R"({"type":"call","requestId":"r","service":"s","method":"m","args":{"b":[1],"a":1,"a":2}})",
         CallRequest{U("r"), "s", "m", args}},
        {R"({"args":{"a":2,"b":[1]},"method":"m","service":"s","requestId":"r","type":"call"})",
         CallRequest{U("r"), "s", "m", args}},
        {R"({"type":"call_result","requestId":"r","result":null})", CallResult{U("r"), Json(nullptr)}},
        {R"({"type":"call_result","requestId":"r","result":{"z":1,"a":[]}})", CallResult{U("r"), Json{{"a", Json::array()}, {"z", 1}}}},
        {R"({"type":"stream_closed","streamId":"s"})", StreamClosed{U("s"), std::nullopt}},
        {R"({"type":"stream_closed","streamId":"s","error":null})", StreamClosed{U("s"), std::nullopt}},
        {R"({"type":"stream_closed","streamId":"s","error":{}})", StreamClosed{U("s"), FailureInfo{}}},
        {R"({"type":"stream_closed","streamId":"s","error":{"requestError":"x","other":5,"securityError":null}})",
         StreamClosed{U("s"), request_error("x")}},
        {R"({"type":"call_failure","requestId":"r","error":{"requestError":"boom"}})", Failure{U("r"), request_error("boom")}},
        {R"({"type":"stream_next","streamId":"s","count":4294967295})", StreamNext{U("s"), 4294967295u}},
        {R"({"type":"stream_next","streamId":"s","count":0})", StreamNext{U("s"), 0}},
        {R"({"type":"stream_data","streamId":"s","data":"Zm9v"})", StreamData{U("s"), Json("Zm9v")}},
        {" \n{\"type\":\"cancel_call\",\"requestId\":\"r\"} \r\n\t ", Cancel{U("r")}},
        {R"({"type":"cancel_call","requestId":")" + std::string(36, 'q') + "\"}", Cancel{U(std::string(36, 'q'))}},
        {R"({"type":"cancel_call","requestId":"\u0041\n"})", Cancel{U("A\n")}},
        // A member whose name is only a known member of another variant is ignored.
        {R"({"type":"cancel_call","requestId":"r","streamId":5,"count":-1})", Cancel{U("r")}},
    };
    for (const auto& c : cases) {
        auto message = RpcMessage::from_json(c.json);
        ASSERT_TRUE(message.ok()) << c.json << ": " << message.error().message();
        EXPECT_EQ(*message, c.expected) << c.json;
    }
}

std::string nested_args(int levels) {
    // The message object is level 1 and `args` level 2.
    return R"({"type":"call","requestId":"r","service":"s","method":"m","args":{"a":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
}

TEST(RpcMessageRead, NestingOf127LevelsReadsAndOneMoreFails) {
    EXPECT_TRUE(RpcMessage::from_json(nested_args(127)).ok());
    auto deep = RpcMessage::from_json(nested_args(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded", 0), 0u) << deep.error().message();
}

TEST(RpcMessageRead, RefusedForms) {
    struct Case {
        std::string json;
        std::string error;  // exact, or the start of a syntax error's text
    };
    const std::string call_head = R"({"type":"call","requestId":"r","service":"s","method":"m")";
    const std::string tags = "`call`, `call_result`, `call_failure`, `stream_data`, `stream_closed`, `stream_next`, `cancel_call`";
    const Case cases[] = {
        {R"({"requestId":"r"})", "missing field `type`"},
        {R"({"type":"cancel_call","type":"cancel_call","requestId":"r"})", "duplicate field `type`"},
        {R"({"type":"cancel_call","requestId":"r","requestId":"r"})", "duplicate field `requestId`"},
        {R"({"type":"Call","requestId":"r"})", "unknown variant `Call`, expected one of " + tags},
        {R"({"type":"envelope","requestId":"r"})", "unknown variant `envelope`, expected one of " + tags},
        {R"({"type":5,"requestId":"r"})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":null,"requestId":"r"})", "invalid type: null, expected variant identifier"},
        {R"({"type":"cancel_call"})", "missing field `requestId`"},
        {call_head + "}", "missing field `args`"},
        {call_head + R"(,"args":[]})", "invalid type: sequence, expected a map"},
        {call_head + R"(,"args":null})", "invalid type: null, expected a map"},
        {R"({"type":"call","requestId":"r","service":1,"method":"m","args":{}})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"call_result","requestId":"r"})", "missing field `result`"},
        {R"({"type":"stream_next","streamId":"s","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"stream_next","streamId":"s","count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"stream_next","streamId":"s","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"type":"stream_next","streamId":"s","count":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"type":"stream_next","streamId":"s","count":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"type":"stream_next","streamId":"s"})", "missing field `count`"},
        {R"({"type":"cancel_call","requestId":")" + std::string(37, 'x') + "\"}",
         "Invalid UID format \"" + std::string(37, 'x') + "\": UID should be at most 36 characters long"},
        {R"({"type":"cancel_call","requestId":"caf\u00e9"})", "Invalid UID format \"caf\xC3\xA9\": UID should be ASCII string"},
        {R"({"type":"cancel_call","requestId":7})", "invalid type: integer `7`, expected a UID string"},
        {R"({"type":"call_failure","requestId":"r"})", "missing field `error`"},
        {R"({"type":"call_failure","requestId":"r","error":null})", "invalid type: null, expected struct FailureInfo"},
        {R"({"type":"call_failure","requestId":"r","error":{"requestError":"a","requestError":"b"}})",
         "duplicate field `requestError`"},
        {R"({"type":"call_failure","requestId":"r","error":{"transportError":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"stream_closed","streamId":"s","error":"x"})", "invalid type: string \"x\", expected struct FailureInfo"},
        {R"({"type":"stream_closed","streamId":"s","error":null,"error":null})", "duplicate field `error`"},
        {R"({"type":"cancel_call","requestId":"r"}x)", "trailing characters"},
        {R"({"type":"cancel_call","requestId":"r"}{})", "trailing characters"},
        {R"([ "cancel_call", "r" ])", "invalid type: sequence, expected a message object"},
        {"", "EOF while parsing a value"},
        {R"({"type":"cancel_call","requestId":"r")", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto message = RpcMessage::from_json(c.json);
        ASSERT_FALSE(message.ok()) << c.json;
        const auto& text = message.error().message();
        if (text.find(" at line ") != std::string::npos)
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.json << " -> " << text;
        else
            EXPECT_EQ(text, c.error) << c.json;
    }
}

TEST(TransportMessageRead, RulesAndTheTwoPasses) {
    const std::string tags = "`opened`, `closed`, `envelope`";
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"address":"a","type":"opened"})", ""},
        {R"({"type":"closed","address":"a","payload":{}})", ""},
        {R"({"type":"envelope","destination":"d","origin":"o","payload":"not json"})", ""},
        {R"({"type":"envelope","destination":"d","origin":"o","payload":{"type":"cancel_call"}})",
         "invalid type: map, expected a string"},
        {R"({"type":"envelope","destination":"d","payload":""})", "missing field `origin`"},
        {R"({"type":"envelope","destination":"d","destination":"d","origin":"o","payload":""})", "duplicate field `destination`"},
        {R"({"type":"call","requestId":"r"})", "unknown variant `call`, expected one of " + tags},
        {R"({"type":"Opened","address":"a"})", "unknown variant `Opened`, expected one of " + tags},
        {R"({"type":"opened","address":")" + std::string(37, 'a') + "\"}",
         "Invalid UID format \"" + std::string(37, 'a') + "\": UID should be at most 36 characters long"},
    };
    for (const auto& c : cases) {
        auto message = TransportMessage::from_json(c.json);
        if (c.error.empty()) {
            EXPECT_TRUE(message.ok()) << c.json << ": " << message.error().message();
        } else {
            ASSERT_FALSE(message.ok()) << c.json;
            EXPECT_EQ(message.error().message(), c.error);
        }
    }
}

TEST(EnvelopeReadPayload, FailsOnlyInTheSecondPassAndReleasesThePayload) {
    struct Case {
        std::string payload;
        std::string error;  // start of the text; empty: accepted
    };
    const Case cases[] = {
        {R"({"type":"cancel_call","requestId":"r"})", ""},
        {"{\"type\":\"cancel_call\",\"requestId\":\"r\"} \n\r\t", ""},
        {"{\"type\":\"cancel_call\",\"requestId\":\"r\"}\n.", "trailing characters at line 2 column 1"},
        {"not json", "expected value"},
        {R"({"type":"cancel_call"})", "missing field `requestId`"},
        {R"({"type":"opened","address":"a"})", "unknown variant `opened`"},
    };
    for (const auto& c : cases) {
        TransportMessage frame = Envelope{U("d"), U("o"), c.payload};
        auto read = TransportMessage::from_json(frame.to_json());
        ASSERT_TRUE(read.ok()) << c.payload;
        auto& envelope = std::get<Envelope>(read->value);
        EXPECT_EQ(envelope.payload, c.payload);
        auto message = std::move(envelope).read_payload();
        EXPECT_TRUE(envelope.payload.empty());
        if (c.error.empty()) {
            EXPECT_TRUE(message.ok()) << c.payload;
        } else {
            ASSERT_FALSE(message.ok()) << c.payload;
            EXPECT_EQ(message.error().message().rfind(c.error, 0), 0u) << message.error().message();
        }
    }
}

TEST(StreamDataChunk, Base64ItemSurvivesBothPasses) {
    std::vector<std::uint8_t> bytes(8192);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    auto frame = make_envelope(U("daemon"), U("peer"), StreamData{U("s"), Json(Base64(bytes))}).to_json();

    auto read = TransportMessage::from_json(frame);
    ASSERT_TRUE(read.ok());
    auto message = std::move(std::get<Envelope>(read->value)).read_payload();
    ASSERT_TRUE(message.ok());
    auto chunk = Base64::deserialize(std::get<StreamData>(message->value).data);
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(std::move(*chunk).into_bytes(), bytes);
}

// An item to send keeps its value until its frame is written, its bytes
// then written straight in as Base64. The frame, the payload's text and the
// log texts must be those of the item written the usual way: every Base64
// ending, identifiers that need escapes, chunks inside a result object, and
// items that are not bytes or hold texts that need escapes.
TEST(OutgoingChunk, WrittenInPlaceAsTheUsualText) {
    auto bytes_of = [](std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
        return bytes;
    };
    // The tree with its bytes as Base64 texts, as they are written.
    std::function<Json(const Json&)> usual_of = [&](const Json& value) -> Json {
        if (value.is_binary()) return Json(encode_base64(value.get_binary()));
        if (!value.is_structured()) return value;
        Json out = value.is_object() ? Json::object() : Json::array();
        if (value.is_object())
            for (const auto& [name, member] : value.items()) out[name] = usual_of(member);
        else
            for (const auto& member : value) out.push_back(usual_of(member));
        return out;
    };
    struct Case {
        std::string id;
        Json data;
        bool exact_hint;  // written in place, its payload's length known exactly
    };
    auto success = [](Json value) { return Json{{"type", "success"}, {"value", std::move(value)}}; };
    std::vector<Case> cases;
    for (std::size_t n : {0, 1, 2, 3, 4, 8192, 70001}) cases.push_back({"s", Json::binary(bytes_of(n)), true});
    for (std::size_t n : {0, 1, 2, 3, 8192, 70001}) cases.push_back({"s", success(Json::binary(bytes_of(n))), true});
    cases.push_back({"s\"1\\\x01", Json::binary(bytes_of(5)), false});
    cases.push_back({"s\"1", success(Json::binary(bytes_of(5))), false});
    cases.push_back({"s", Json("caf\xC3\xA9 \"\\\x01"), false});
    cases.push_back({"s", Json("plain text \x7F~"), true});
    cases.push_back({"s", Json::object(), true});
    cases.push_back({"s", Json{{"sender", "a"}, {"receiver", Json::binary(bytes_of(2))}}, true});
    cases.push_back({"s", Json{{"type", "caf\xC3\xA9"}, {"value", Json::binary(bytes_of(4))}}, false});
    cases.push_back({"s", Json{{"ty\"pe", "success"}, {"value", Json::binary(bytes_of(4))}}, false});
    cases.push_back({"s", Json{{"type", "success"}, {"value", 5}}, false});
    cases.push_back({"s", success(Json{{"inner", Json::binary(bytes_of(3))}}), false});
    cases.push_back({"s", Json{{"error", {{"kind", "NotFound"}, {"message", "a\nb"}}}, {"type", "failure"}}, false});
    cases.push_back({"s", Json::array({Json::binary(bytes_of(2)), "x"}), false});
    for (const auto& c : cases) {
        const Json usual = usual_of(c.data);
        SCOPED_TRACE(c.id + " " + usual.dump().substr(0, 80));
        const std::string payload = RpcMessage(StreamData{U(c.id), usual}).to_json();
        const TransportMessage written(Envelope{U("peer"), U("daemon"), payload});
        const TransportMessage in_place(Envelope(U("peer"), U("daemon"), StreamData{U(c.id), c.data}));
        const auto& envelope = std::get<Envelope>(in_place.value);
        EXPECT_EQ(in_place.to_json(), written.to_json());
        std::string appended = "prefix";
        in_place.write_json(appended);
        EXPECT_EQ(appended, "prefix" + written.to_json());
        EXPECT_EQ(envelope.payload_text(), payload);
        EXPECT_EQ(in_place.debug_text(), written.debug_text());
        EXPECT_EQ(RpcMessage(StreamData{U(c.id), c.data}).debug_text(),
                  RpcMessage(StreamData{U(c.id), usual}).debug_text());
        if (c.exact_hint) {
            EXPECT_EQ(envelope.payload_size_hint(), payload.size());
        }
    }
}

// The one-pass reading of chunk frames against the two passes: the same
// frame, the same payload text, the same message or the same error.
TEST(FrameReading, OnePassReadsWhatTwoPassesRead) {
    const std::string b64 = Base64(std::vector<std::uint8_t>(300, 0xA5)).encoded();
    const std::string head = R"({"type":"envelope","destination":"d","origin":"o","payload":")";
    auto chunk = [&](std::string stream, std::string data) {
        return head + R"({\"type\":\"stream_data\",\"streamId\":\")" + stream + R"(\",\"data\":\")" + data + R"(\"}"})";
    };
    const std::string long_id(37, 'u');
    const std::vector<std::string> frames = {
        chunk("s", b64),
        chunk("s", ""),
        chunk("s", "!!not base64!!"),
        chunk("s", "ab/cd+=="),
        chunk("s", R"(a\\u0041b)"),        // an escape inside the data
        chunk("s", R"(a\\/b)"),
        chunk("s", "caf\xc3\xa9"),          // not ASCII
        chunk("s", "a\x7f" "b"),
        chunk("s", R"(a\\\"b)"),            // a quote inside the data
        chunk("s", R"(a\\\\b)"),
        chunk("s", R"(a\u0001b)"),          // a control byte once unescaped
        chunk(long_id, b64),                // identifiers that do not read
        chunk("", b64),
        R"({"type":"envelope","destination":")" + long_id + R"(","origin":"o","payload":"{\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":\"QQ==\"}"})",
        R"({"type":"envelope","destination":"d","origin":"","payload":"{\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":\"QQ==\"}"})",
        chunk("s", b64) + " ",              // around and after the frame
        chunk("s", b64) + "x",
        " " + chunk("s", b64),
        chunk("s", b64).substr(0, 100),     // cut off
        head + R"({\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":\"QQ==\"} "})",
        head + R"({\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":\"QQ==\",\"data\":\"QQ==\"}"})",
        head + R"({\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":12}"})",
        head + R"({\"type\":\"stream_data\",\"data\":\"QQ==\",\"streamId\":\"s\"}"})",
        head + R"({\"type\":\"stream_next\",\"streamId\":\"s\",\"count\":3}"})",
        head + R"({\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":\"QQ==\"})" + "\"}",
        R"({"type":"envelope","origin":"o","destination":"d","payload":"{\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":\"QQ==\"}"})",
        R"({"type":"envelope","destination":"d","origin":"o","payload":"{\"type\":\"stream_data\",\"streamId\":\"s\",\"data\":\"QQ==\"}","x":1})",
        R"({"type":"opened","address":"a"})",
        "not json",
    };
    // Long data with one byte that is not plain at each place of a block.
    std::vector<std::string> all = frames;
    const std::string long_b64 = Base64(std::vector<std::uint8_t>(400, 0x5A)).encoded();
    for (std::size_t at : {0, 1, 31, 32, 63, 96, 127, 128, 129, 255, 256, 300, 383, 384, 500, 532, 533}) {
        for (char odd : {'"', '\\', '\x1F', '\x7F', '\x80'}) {
            std::string data = long_b64;
            data[at] = odd;
            all.push_back(chunk("s", data));
        }
    }
    for (const auto& frame : all) {
        SCOPED_TRACE(frame);
        auto two = TransportMessage::from_json(frame);
        auto one = TransportMessage::from_frame(frame);
        ASSERT_EQ(one.ok(), two.ok());
        if (!two.ok()) {
            EXPECT_EQ(one.error().message(), two.error().message());
            continue;
        }
        EXPECT_EQ(*one, *two);
        EXPECT_EQ(one->debug_text(), two->debug_text());
        EXPECT_EQ(one->to_json(), two->to_json());
        auto* a = std::get_if<Envelope>(&one->value);
        auto* b = std::get_if<Envelope>(&two->value);
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (!a) continue;
        EXPECT_EQ(a->payload_text(), b->payload);
        auto from_one = std::move(*a).read_payload();
        auto from_two = std::move(*b).read_payload();
        EXPECT_TRUE(a->payload.empty());
        ASSERT_EQ(from_one.ok(), from_two.ok());
        if (from_two.ok())
            EXPECT_EQ(*from_one, *from_two);
        else
            EXPECT_EQ(from_one.error().message(), from_two.error().message());
    }
    // The form peers write is the one read in one pass.
    auto read = TransportMessage::from_frame(chunk("s", b64));
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(std::get<Envelope>(read->value).read_ahead.has_value());
}

}  // namespace

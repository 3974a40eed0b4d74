// Channel ends inside (de)serialization: what they register in the call
// context, their texts outside it, and the incoming sink's outcomes.
#include <gtest/gtest.h>

#include "engine_support.h"
#include "rpc/channel.h"
#include "rpc/context.h"

namespace wox::rpc::testing {
namespace {

template <class T>
apis::Result<T> read_in_context(const Json& value, Endpoints& endpoints) {
    auto [r, e] = with_serialization_context([&] { return apis::read_json<T>(value); });
    endpoints = std::move(e);
    return std::move(r);
}

TEST(Context, InstallingTwiceOnOneThreadIsFatal) {
    try {
        (void)with_serialization_context([] { return with_serialization_context([] { return 0; }).first; });
        FAIL() << "no fatal error";
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), "Reentrance");
    }
    // The outer context was taken back all the same.
    EXPECT_EQ(detail::current_context(), nullptr);
}

TEST(Context, EndpointsComeInReadingOrder) {
    auto [value, endpoints] = with_serialization_context([] {
        auto a = apis::read_json<Receiver<std::int32_t>>(Json("first"));
        auto b = apis::read_json<Sender<std::int32_t>>(Json("second"));
        return a.ok() && b.ok();
    });
    EXPECT_TRUE(value);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].id(), uid("first"));
    EXPECT_TRUE(std::holds_alternative<FromRemote>(endpoints[0].value));
    EXPECT_EQ(endpoints[1].id(), uid("second"));
    EXPECT_TRUE(std::holds_alternative<ToRemote>(endpoints[1].value));
}

TEST(Context, ChannelIdentifiersMustBeStringsOfAUid) {
    Endpoints e;
    EXPECT_EQ(read_in_context<Receiver<std::int32_t>>(Json(5), e).error().message(),
              "invalid type: integer `5`, expected a string");
    std::string long_id(37, 'a');
    EXPECT_EQ(read_in_context<Sender<std::int32_t>>(Json(long_id), e).error().message(),
              "Invalid UID format \"" + long_id + "\": UID should be at most 36 characters long");
    EXPECT_TRUE(e.empty());
}

TEST(Context, OutsideAContextEveryChannelEndFailsWithItsText) {
    auto [tx, rx] = channel<std::int32_t>();
    auto [completer, later] = deferred<std::int32_t>();
    auto written = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const WriteError& e) {
            return e.what();
        }
        return "written";
    };
    Socket socket{channel<Base64>().second, channel<Base64>().first};
    const std::pair<std::string, std::string> cases[] = {
        {written([&] { (void)Json(tx); }), "Sender can only be serialized in presense of call context"},
        {written([&] { (void)Json(rx); }), "Receiver can only be serialized in presense of call context"},
        {written([&] { (void)Json(later); }), "Deferred can only be serialized in presense of call context"},
        {written([&] { (void)Json(socket); }), "Receiver can only be serialized in presense of call context"},
        {apis::read_json<Sender<std::int32_t>>(Json("id")).error().message(),
         "Sender can only be deserialized in presense of call context"},
        {apis::read_json<Receiver<std::int32_t>>(Json("id")).error().message(),
         "Receiver can only be deserialized in presense of call context"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    // The receiver's end was taken and dropped: the sending side sees it.
    EXPECT_TRUE(tx.is_closed());
}

TEST(Context, AReceiverIsWrittenOnce) {
    util::Runtime rt(1);
    auto [tx, rx] = channel<std::int32_t>();
    auto first = with_serialization_context([&] { return Json(rx); });
    EXPECT_TRUE(first.first.is_string());
    ASSERT_EQ(first.second.size(), 1u);
    EXPECT_EQ(first.second[0].id().as_str(), first.first.get<std::string>());
    try {
        (void)with_serialization_context([&] { return Json(rx); });
        FAIL() << "written twice";
    } catch (const WriteError& e) {
        EXPECT_STREQ(e.what(),
                     "Contents of this receiver was already taken, perhaps it was serialized twice? This is not "
                     "supported at the moment");
    }
    try {
        (void)run_on(rt, rx.recv());
        FAIL() << "received from a written receiver";
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), texts::kReceiverBroken);
    }
    try {
        (void)rx.try_recv();
        FAIL() << "took from a written receiver";
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), texts::kReceiverBroken);
    }
}

struct TwoReceivers {
    Receiver<std::int32_t> a;
    Receiver<std::int32_t> b;
};
void to_json(Json& j, const TwoReceivers& v) { j = Json{{"a", v.a}, {"b", v.b}}; }

TEST(Context, AResultThatFailsToWriteReleasesWhatItOpened) {
    auto [tx, rx] = channel<std::int32_t>();
    auto [tx2, rx2] = channel<std::int32_t>();
    (void)rx2.take();  // as if written before
    BoxedValue<TwoReceivers> value(TwoReceivers{std::move(rx), std::move(rx2)});
    auto written = serialize_return_value(value);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "failed to serialize return value");
    ASSERT_NE(written.error().cause(), nullptr);
    EXPECT_EQ(written.error().cause()->message(),
              "Contents of this receiver was already taken, perhaps it was serialized twice? This is not supported at "
              "the moment");
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(detail::current_context(), nullptr);
}

TEST(Context, ASenderWrittenTwiceFeedsOneChannelUnderTwoIds) {
    auto [tx, rx] = channel<std::int32_t>();
    auto [json, endpoints] = with_serialization_context([&] { return Json{tx, tx}; });
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_NE(json[0], json[1]);
    EXPECT_EQ(endpoints[0].id().as_str(), json[0].get<std::string>());
    for (auto& e : endpoints) {
        auto& from = std::get<FromRemote>(e.value);
        EXPECT_EQ(from.sink->put(IncomingElement(Json(7))).kind, PutOutcome::Kind::delivered);
    }
    // Both buffers feed the same receiving party, through their pumps.
    util::Runtime rt(2);
    for (auto& e : endpoints) {
        auto& pump = *std::get<FromRemote>(e.value).pump;
        EXPECT_TRUE(run_on(rt, pump.take()));
        auto handed = asio::co_spawn(rt.context(), pump.hand_over(), asio::use_future);
        auto got = run_on(rt, rx.recv());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(std::get<0>(*got), 7);
        EXPECT_EQ(wait_for(handed), StreamPump::Handed::item);
    }
}

// The sink of a stream from the peer whose receiving party is `rx`.
struct OpenedStream {
    Receiver<std::int32_t> rx;
    FromRemote endpoint;
};

OpenedStream open_stream() {
    auto [r, endpoints] = with_serialization_context([] { return apis::read_json<Receiver<std::int32_t>>(Json("s")); });
    return {std::move(r).value(), std::move(std::get<FromRemote>(endpoints.at(0).value))};
}

TEST(IncomingSink, TheBufferHolds1024Elements) {
    auto s = open_stream();
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(s.endpoint.sink->put(IncomingElement(Json(i))).kind, PutOutcome::Kind::delivered);
    EXPECT_EQ(s.endpoint.sink->put(IncomingElement(Json(1024))).kind, PutOutcome::Kind::full);
    // A terminal failure closes the stream even when it finds no room.
    EXPECT_EQ(s.endpoint.sink->put(IncomingElement(FailureInfo::from_request_error("x"))).kind,
              PutOutcome::Kind::closed);
}

TEST(IncomingSink, OutcomesOfOneElement) {
    auto s = open_stream();
    auto unreadable = s.endpoint.sink->put(IncomingElement(Json("x")));
    EXPECT_EQ(unreadable.kind, PutOutcome::Kind::unreadable);
    EXPECT_EQ(unreadable.error, "invalid type: string \"x\", expected i32");
    // The receiving side gone: every further item is refused as closed.
    s.endpoint.pump.reset();
    EXPECT_EQ(s.endpoint.sink->put(IncomingElement(Json(1))).kind, PutOutcome::Kind::closed);
    EXPECT_EQ(s.endpoint.sink->put(IncomingElement(Json(2))).kind, PutOutcome::Kind::closed);
}

TEST(IncomingSink, AnItemCarryingChannelsOpensTheirStreams) {
    auto [r, endpoints] = with_serialization_context(
        [] { return apis::read_json<Receiver<Receiver<std::int32_t>>>(Json("outer")); });
    auto& outer = std::get<FromRemote>(endpoints.at(0).value);
    auto delivered = outer.sink->put(IncomingElement(Json("inner")));
    EXPECT_EQ(delivered.kind, PutOutcome::Kind::delivered);
    ASSERT_EQ(delivered.endpoints.size(), 1u);
    EXPECT_EQ(delivered.endpoints[0].id(), uid("inner"));
}

TEST(OutgoingItems, ASocketItemOpensBothItsStreams) {
    Socket socket{channel<Base64>().second, channel<Base64>().first};
    Step step = convert_item(socket);
    auto& data = std::get<StepData>(step);
    ASSERT_EQ(data.endpoints.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ToRemote>(data.endpoints[0].value));
    EXPECT_TRUE(std::holds_alternative<FromRemote>(data.endpoints[1].value));
    EXPECT_EQ(data.value["receiver"].get<std::string>(), data.endpoints[0].id().as_str());
    EXPECT_EQ(data.value["sender"].get<std::string>(), data.endpoints[1].id().as_str());
}

// A result carrying bytes keeps them as bytes; its frame is the one the
// usual tree of the result gives. A failed result converts as usual.
TEST(OutgoingItems, AResultOfBytesWritesTheUsualFrame) {
    using Item = RpcResult<Base64, std::string>;
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF, 0x7F, '"', '\\'};
    const std::vector<Item> items = {Item::success(Base64(bytes)), Item::success(Base64()),
                                     Item::failure("no \"such\" file")};
    for (const Item& original : items) {
        Item item = original;
        Step step = convert_item(item);
        auto& data = std::get<StepData>(step);
        EXPECT_TRUE(data.endpoints.empty());
        EXPECT_EQ(data.value.contains("value") && data.value["value"].is_binary(), original.is_success());
        const Uid to = *Uid::parse("peer"), from = *Uid::parse("daemon"), id = *Uid::parse("s");
        const TransportMessage in_place(Envelope(to, from, StreamData{id, data.value}));
        const std::string payload = RpcMessage(StreamData{id, Json(original)}).to_json();
        EXPECT_EQ(in_place.to_json(), TransportMessage(Envelope(to, from, payload)).to_json());
    }
}

TEST(OutgoingItems, ADroppedCompleterIsSuddenDeath) {
    util::Runtime rt(1);
    auto [completer, later] = deferred<std::int32_t>();
    auto [json, endpoints] = with_serialization_context([&] { return Json(later); });
    auto& source = *std::get<ToRemote>(endpoints.at(0).value).source;
    completer.reset();
    Step first = run_on(rt, source.next_step());
    EXPECT_EQ(std::get<StepFailure>(first).info, FailureInfo::from_request_error("Sudden death"));
    EXPECT_TRUE(std::holds_alternative<StepEnd>(run_on(rt, source.next_step())));
    try {
        (void)with_serialization_context([&] { return Json(later); });
        FAIL() << "written twice";
    } catch (const WriteError& e) {
        EXPECT_STREQ(e.what(), "Contents of this deferred was already taken, perhaps it was serialized twice?");
    }
}

TEST(Channel, SendErrorTexts) {
    util::Runtime rt(1);
    auto [tx, rx] = channel<std::int32_t>();
    rx = Receiver<std::int32_t>();
    auto sent = run_on(rt, tx.send(1));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "Corresponding receiver is dropped");
    EXPECT_EQ(SendError{}.debug_text(), "SendError");
}

TEST(Channel, CloseWithAnErrorSendsItsOutermostMessage) {
    util::Runtime rt(1);
    auto [tx, rx] = channel<std::int32_t>();
    auto closing = asio::co_spawn(
        rt.context(), std::move(tx).close(util::Error::msg("inner").context("outer")), asio::use_future);
    auto got = run_on(rt, rx.recv());
    wait_for(closing);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<FailureInfo>(*got), FailureInfo::from_request_error("outer"));
    EXPECT_EQ(run_on(rt, rx.recv()), std::nullopt);
}

}  // namespace
}  // namespace wox::rpc::testing

// The executor with its registry and stream tasks, driven in-process: calls,
// failures, cancellation, routes, and credit in both directions.
#include <iostream>

#include <gtest/gtest.h>

#include "engine_harness.h"

namespace wox::rpc::testing {
namespace {

class Engine : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::cerr << line.substr(0, 300) << "\n";
    }

    LogCapture logs;
    EngineHarness h;

    // No message of type T for `id` was sent so far (after a probe).
    template <class T>
    void expect_none_for(const util::Uid& id) {
        h.probe();
        h.drain();
        for (const auto& m : h.kept)
            if (auto* x = std::get_if<T>(&m.value)) {
                EXPECT_FALSE(is_for(*x, id)) << m.debug_text();
            }
    }

    // Calls test.Streams/source and returns the stream named by the result.
    util::Uid open_source(std::string_view request, std::uint32_t count) {
        h.send(call(request, "test.Streams", "source", Json{{"count", count}}));
        auto result = h.expect<CallResult>(uid(request));
        return uid(result.result.get<std::string>());
    }

    void grant(const util::Uid& id, std::uint32_t count) { h.send(StreamNext{id, count}); }

    // The receiver a held sink call parked, taken out of the stub's state.
    Receiver<std::int32_t> take_parked(std::size_t index = 0) {
        std::lock_guard lock(h.state->mutex);
        return std::move(h.state->parked.at(index));
    }
};

// The failure that ends a peer's stream that was cut off.
FailureInfo connection_closed() { return FailureInfo::from_request_error("Connection closed"); }

TEST_F(Engine, CallIsAnsweredWithItsResult) {
    h.send(call("r1", "test.Echo", "echo", Json{{"value", 7}, {"ignored", "x"}}));
    util::Uid route;
    auto m = h.next_any(&route);
    EXPECT_EQ(route, h.peer);
    EXPECT_EQ(m, RpcMessage(CallResult{uid("r1"), Json(7)}));
    EXPECT_TRUE(logs.contains("trace rpc::executor: Request r1 Executing call to test.Echo/echo"));
    EXPECT_TRUE(logs.contains("trace rpc::executor: Call to test.Echo/echo succeeds, result: 7"));
}

TEST_F(Engine, AnswersGoToTheOriginOfTheirEnvelope) {
    h.send_from(uid("other-route"), call("r1", "test.Echo", "echo", Json{{"value", 1}}));
    util::Uid route;
    (void)h.next_any(&route);
    EXPECT_EQ(route, uid("other-route"));
}

struct FailureCase {
    const char* service;
    const char* method;
    Json args;
    const char* text;
    bool from_dispatch;  // WARN line of the executor, else the call's TRACE line
};

TEST_F(Engine, FailuresAreAnsweredWithTheirTexts) {
    const FailureCase cases[] = {
        {"test.Nothing", "echo", Json::object(), "No implementation registered for service test.Nothing", true},
        {"test.Echo ", "echo", Json::object(), "No implementation registered for service test.Echo ", true},
        {"test.Echo", "Echo", Json::object(), "Service test.Echo has not method Echo", true},
        {"test.Echo", "echo", Json::object(), "invalid type: null, expected i32", true},
        {"test.Echo", "echo", Json{{"value", "x"}}, "invalid type: string \"x\", expected i32", true},
        {"test.Echo", "echo", Json{{"value", 4294967296LL}}, "invalid value: integer `4294967296`, expected i32",
         true},
        {"test.Echo", "fail", Json::object(), "boom", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "f" + std::to_string(++n);
        h.send(call(id, c.service, c.method, c.args));
        auto failure = h.expect<Failure>(uid(id));
        EXPECT_EQ(failure.error, FailureInfo::from_request_error(c.text)) << c.text;
        std::string line = fmt::format("{} rpc::executor: Call to {}/{} has failed: {}",
                                       c.from_dispatch ? "warning" : "trace", c.service, c.method, c.text);
        EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST_F(Engine, ACancelledCallSendsNothing) {
    h.send(call("c1", "test.Echo", "never", Json::object()));
    h.probe();  // the call is registered and running
    h.send(Cancel{uid("c1")});
    EXPECT_TRUE(eventually([&] { return h.state->never_dropped->load(); }));
    expect_none_for<Failure>(uid("c1"));
    expect_none_for<CallResult>(uid("c1"));
    EXPECT_TRUE(logs.contains("trace rpc::executor: Request c1 is cancelled"));
    // A late cancel of a finished call is ignored without a line.
    h.send(Cancel{uid("probe1")});
    h.probe();
    EXPECT_FALSE(logs.contains("trace rpc::executor: Request probe1 is cancelled"));
    EXPECT_EQ(h.registry->request_count(), 0u);
}

TEST_F(Engine, ACancelledCallsStreamsEndWithoutAnswer) {
    const util::Uid in = uid("pin"), out = uid("pout");
    h.send(call("p1", "test.Streams", "pipe", Json{{"input", "pin"}, {"output", "pout"}}));
    EXPECT_EQ(h.expect<StreamNext>(in).count, 100u);
    grant(out, 1);
    h.send(Cancel{uid("p1")});
    // The peer sends nothing more, yet both streams close: the input as its
    // consumer is gone, the output as its source ended (with the credit
    // granted before).
    EXPECT_EQ(h.expect<StreamClosed>(in).error, std::nullopt);
    EXPECT_EQ(h.expect<StreamClosed>(out).error, std::nullopt);
    EXPECT_TRUE(eventually([&] { return h.registry->stream_count() == 0; }));
    expect_none_for<CallResult>(uid("p1"));
    expect_none_for<Failure>(uid("p1"));
    EXPECT_EQ(h.registry->request_count(), 0u);
}

TEST_F(Engine, ASecondCallWithTheSameIdCancelsTheFirst) {
    h.send(call("same", "test.Echo", "never", Json::object()));
    h.probe();
    h.send(call("same", "test.Echo", "echo", Json{{"value", 3}}));
    EXPECT_EQ(h.expect<CallResult>(uid("same")).result, Json(3));
    EXPECT_TRUE(eventually([&] { return h.state->never_dropped->load(); }));
}

TEST_F(Engine, FastCallsLeaveNoEntries) {
    for (int i = 0; i < 200; ++i) h.send(call("q" + std::to_string(i), "test.Echo", "echo", Json{{"value", i}}));
    for (int i = 0; i < 200; ++i) (void)h.expect<CallResult>(uid("q" + std::to_string(i)));
    EXPECT_EQ(h.registry->request_count(), 0u);
}

TEST_F(Engine, PeerMessagesTheDaemonDoesNotTake) {
    h.send_transport(Envelope{h.own, h.peer, "not json"});
    h.send(CallResult{uid("x1"), Json(1)});
    h.send(Failure{uid("x2"), FailureInfo{}});
    h.send(StreamData{uid("nowhere"), Json(1)});
    h.send(StreamClosed{uid("nowhere2"), std::nullopt});
    h.send(StreamNext{uid("nowhere3"), 5});
    h.send(Cancel{uid("nobody")});
    h.send_transport(RouteOpened{uid("r")});
    h.probe();
    EXPECT_TRUE(h.outgoing_empty());
    EXPECT_TRUE(h.kept.empty());
    auto lines = logs.lines();
    auto has_prefix = [&](std::string_view prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(has_prefix("error rpc::executor: Failed to deserialize message: "));
    EXPECT_TRUE(logs.contains("error rpc::executor: Unsupported RpcMessage: CallResult { request_id: x1, result: 1 }"));
    EXPECT_TRUE(has_prefix("error rpc::executor: Unsupported RpcMessage: Failure { request_id: x2"));
    EXPECT_TRUE(logs.contains("trace rpc::executor: No stream registered for id nowhere"));
    EXPECT_TRUE(logs.contains("trace rpc::executor: No stream registered for id nowhere2"));
    EXPECT_TRUE(logs.contains("trace rpc::executor: Resuming stream nowhere3"));
}

// ---------------------------------------------------------------- to the peer

TEST_F(Engine, StreamInAResultIsRegisteredBeforeTheResultIsSent) {
    // The grant follows the result at once; it must never be dropped.
    for (int round = 0; round < 20; ++round) {
        std::string req = "s" + std::to_string(round);
        h.send(call(req, "test.Streams", "source", Json{{"count", 2}}));
        auto result = h.expect<CallResult>(uid(req));
        util::Uid id = uid(result.result.get<std::string>());
        grant(id, 3);
        EXPECT_EQ(h.expect<StreamData>(id).data, Json(0));
        EXPECT_EQ(h.expect<StreamData>(id).data, Json(1));
        EXPECT_EQ(h.expect<StreamClosed>(id).error, std::nullopt);
    }
}

TEST_F(Engine, StreamInAnItemIsRegisteredBeforeTheItemIsSent) {
    // The grant for the inner stream follows its item at once.
    for (int round = 0; round < 20; ++round) {
        std::string req = "n" + std::to_string(round);
        h.send(call(req, "test.Streams", "nested", Json{{"count", 2}}));
        util::Uid outer = uid(h.expect<CallResult>(uid(req)).result.get<std::string>());
        grant(outer, 2);
        util::Uid inner = uid(h.expect<StreamData>(outer).data.get<std::string>());
        grant(inner, 3);
        EXPECT_EQ(h.expect<StreamData>(inner).data, Json(0));
        EXPECT_EQ(h.expect<StreamData>(inner).data, Json(1));
        EXPECT_EQ(h.expect<StreamClosed>(inner).error, std::nullopt);
        EXPECT_EQ(h.expect<StreamClosed>(outer).error, std::nullopt);
    }
    EXPECT_TRUE(eventually([&] { return h.registry->stream_count() == 0; }));
}

TEST_F(Engine, WithoutGrantsAProducerSendsNothing) {
    util::Uid id = open_source("s1", 5);
    expect_none_for<StreamData>(id);
    h.send(StreamClosed{id, std::nullopt});
    EXPECT_TRUE(eventually([&] { return h.state->feeders_stopped->load() == 1; }));
    expect_none_for<StreamClosed>(id);
}

TEST_F(Engine, CreditGivenAsThreeThenTwoDeliversFiveItems) {
    util::Uid id = open_source("s1", 5);
    grant(id, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.expect<StreamData>(id).data, Json(i));
    expect_none_for<StreamData>(id);
    grant(id, 2);
    for (int i = 3; i < 5; ++i) EXPECT_EQ(h.expect<StreamData>(id).data, Json(i));
    // n items need n + 1 units: the closing message waits for one more.
    expect_none_for<StreamClosed>(id);
    grant(id, 1);
    EXPECT_EQ(h.expect<StreamClosed>(id).error, std::nullopt);
    EXPECT_TRUE(eventually([&] { return h.registry->stream_count() == 0; }));
}

TEST_F(Engine, ResumeWithZeroChangesNothing) {
    util::Uid id = open_source("s1", 1);
    grant(id, 0);
    expect_none_for<StreamData>(id);
    EXPECT_TRUE(h.registry->resume_stream(id, 0));
}

struct DeferredCase {
    bool die;
    std::uint32_t first_grant;
    bool data_expected;
    std::optional<FailureInfo> closing;
};

TEST_F(Engine, DeferredValuesUseCreditLikeStreams) {
    const DeferredCase cases[] = {
        {false, 2, true, std::nullopt},
        {false, 1, true, std::nullopt},
        {true, 1, false, FailureInfo::from_request_error("Sudden death")},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string req = "d" + std::to_string(++n);
        h.send(call(req, "test.Streams", "deferred", Json{{"die", c.die}}));
        util::Uid id = uid(h.expect<CallResult>(uid(req)).result.get<std::string>());
        grant(id, c.first_grant);
        if (c.data_expected) {
            EXPECT_EQ(h.expect<StreamData>(id).data, Json(42));
        }
        if (c.data_expected && c.first_grant == 1) {
            expect_none_for<StreamClosed>(id);
            grant(id, 1);
        }
        EXPECT_EQ(h.expect<StreamClosed>(id).error, c.closing);
    }
}

// ---------------------------------------------------------------- from the peer

TEST_F(Engine, PeerStreamGetsOneHundredAtStartAndMoreAfterThe91stItem) {
    const util::Uid in = uid("in1");
    h.send(call("k1", "test.Streams", "sink", Json{{"input", "in1"}, {"hold", false}}));
    EXPECT_EQ(h.expect<StreamNext>(in).count, 100u);
    for (int i = 0; i < 90; ++i) h.send(StreamData{in, Json(i)});
    expect_none_for<StreamNext>(in);
    h.send(StreamData{in, Json(90)});
    EXPECT_EQ(h.expect<StreamNext>(in).count, 100u);
    h.send(StreamClosed{in, std::nullopt});
    EXPECT_EQ(h.expect<CallResult>(uid("k1")).result, (Json{{"sum", 4095}, {"failure", nullptr}}));
    EXPECT_EQ(h.expect<StreamClosed>(in).error, std::nullopt);
    // The executor logs after dropping the entry, which may already have let
    // the stream's task answer.
    EXPECT_TRUE(eventually([&] { return logs.contains("trace rpc::executor: Stream in1 is closed"); }));
}

TEST_F(Engine, PeerFailureReachesTheConsumerAfterTheItems) {
    const util::Uid in = uid("in1");
    h.send(call("k1", "test.Streams", "sink", Json{{"input", "in1"}, {"hold", false}}));
    h.send(StreamData{in, Json(5)});
    h.send(StreamClosed{in, FailureInfo::from_request_error("gone")});
    EXPECT_EQ(h.expect<CallResult>(uid("k1")).result, (Json{{"sum", 5}, {"failure", "gone"}}));
    EXPECT_EQ(h.expect<StreamClosed>(in).error, std::nullopt);
}

TEST_F(Engine, AnUnreadableItemClosesTheStream) {
    const util::Uid in = uid("in1");
    h.send(call("k1", "test.Streams", "sink", Json{{"input", "in1"}, {"hold", false}}));
    h.send(StreamData{in, Json("x")});
    const char* text = "invalid type: string \"x\", expected i32";
    EXPECT_EQ(h.expect<StreamClosed>(in).error, FailureInfo::from_request_error(text));
    EXPECT_TRUE(logs.contains(std::string("error rpc::executor: Deserialization error: ") + text));
    // The consumer learns that the stream is incomplete.
    EXPECT_EQ(h.expect<CallResult>(uid("k1")).result, (Json{{"sum", 0}, {"failure", text}}));
    EXPECT_EQ(h.expect<StreamClosed>(in).error, std::nullopt);
}

TEST_F(Engine, APeerIgnoringCreditOverflowsTheBuffer) {
    const util::Uid in = uid("in1");
    h.send(call("k1", "test.Streams", "sink", Json{{"input", "in1"}, {"hold", true}}));
    EXPECT_EQ(h.expect<CallResult>(uid("k1")).result, Json::object());
    for (int i = 0; i < 1030; ++i) h.send(StreamData{in, Json(i)});
    const char* text = "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention";
    EXPECT_EQ(h.expect<StreamClosed>(in).error, FailureInfo::from_request_error(text));
    EXPECT_TRUE(logs.contains("warning rpc::executor: Receiver's buffer is overflown, closing stream in1"));
    // The buffer (1024) plus what the pump took: the one in the local
    // channel and the one waiting to be handed over.
    auto lines = logs.lines();
    auto accepted = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("trace rpc::executor: Accepted message to in1");
    });
    EXPECT_GE(accepted, 1024);
    EXPECT_LE(accepted, 1026);
    // The consumer finds the items taken so far, then the same failure.
    Receiver<std::int32_t> parked = take_parked();
    for (int i = 0; i < accepted; ++i) EXPECT_EQ(run_on(h.rt, parked.recv()), StreamElement<std::int32_t>(i));
    EXPECT_EQ(run_on(h.rt, parked.recv()), StreamElement<std::int32_t>(FailureInfo::from_request_error(text)));
    // It goes away: the daemon's own closing message follows.
    parked = Receiver<std::int32_t>();
    EXPECT_EQ(h.expect<StreamClosed>(in).error, std::nullopt);
}

// How a peer's stream ends decides what its consumer sees after the items:
// only a plain "stream_closed" is a complete stream; a cut-off one (its route
// closed, the connection ended) must not look complete, or a consumer such as
// a file write would commit truncated data.
struct EndingCase {
    const char* name;
    enum class How { closed, closed_with_error, route_closed, connection_ended } how;
    std::optional<FailureInfo> last;  // what follows the items; none: the end
};

TEST(EngineEnding, TheConsumerTellsACompleteStreamFromACutOffOne) {
    const EndingCase cases[] = {
        {"closed", EndingCase::How::closed, std::nullopt},
        {"closed with error", EndingCase::How::closed_with_error, FailureInfo::from_request_error("gone")},
        {"route closed", EndingCase::How::route_closed, connection_closed()},
        {"connection ended", EndingCase::How::connection_ended, connection_closed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        const util::Uid in = uid("in1");
        h.send(call("k1", "test.Streams", "sink", Json{{"input", "in1"}, {"hold", true}}));
        EXPECT_EQ(h.expect<CallResult>(uid("k1")).result, Json::object());
        for (int i = 1; i <= 3; ++i) h.send(StreamData{in, Json(i)});
        switch (c.how) {
            case EndingCase::How::closed: h.send(StreamClosed{in, std::nullopt}); break;
            case EndingCase::How::closed_with_error:
                h.send(StreamClosed{in, FailureInfo::from_request_error("gone")});
                break;
            case EndingCase::How::route_closed: h.send_transport(RouteClosed{h.peer}); break;
            case EndingCase::How::connection_ended: EXPECT_TRUE(h.finish()); break;
        }
        Receiver<std::int32_t> parked;
        {
            std::lock_guard lock(h.state->mutex);
            parked = std::move(h.state->parked.at(0));
        }
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(run_on(h.rt, parked.recv()), StreamElement<std::int32_t>(i));
        if (c.last) {
            EXPECT_EQ(run_on(h.rt, parked.recv()), StreamElement<std::int32_t>(*c.last));
        }
        EXPECT_EQ(run_on(h.rt, parked.recv()), std::nullopt);
        // Either way the daemon closes the stream towards the peer normally.
        EXPECT_EQ(h.expect<StreamClosed>(in).error, std::nullopt);
    }
}

// ---------------------------------------------------------------- both

TEST_F(Engine, PipeCarriesItemsBothWaysUnderCredit) {
    const util::Uid in = uid("pin"), out = uid("pout");
    h.send(call("p1", "test.Streams", "pipe", Json{{"input", "pin"}, {"output", "pout"}}));
    EXPECT_EQ(h.expect<StreamNext>(in).count, 100u);
    for (int i = 1; i <= 5; ++i) h.send(StreamData{in, Json(i)});
    h.send(StreamClosed{in, std::nullopt});
    grant(out, 2);
    EXPECT_EQ(h.expect<StreamData>(out).data, Json(1));
    EXPECT_EQ(h.expect<StreamData>(out).data, Json(2));
    expect_none_for<StreamData>(out);
    grant(out, 10);
    for (int i = 3; i <= 5; ++i) EXPECT_EQ(h.expect<StreamData>(out).data, Json(i));
    EXPECT_EQ(h.expect<StreamClosed>(out).error, std::nullopt);
    EXPECT_EQ(h.expect<CallResult>(uid("p1")).result, Json(5));
    EXPECT_EQ(h.expect<StreamClosed>(in).error, std::nullopt);
}

TEST_F(Engine, ClosedRouteEndsItsCallsAndStreams) {
    const util::Uid route = uid("doomed");
    h.send_from(route, call("n1", "test.Echo", "never", Json::object()));
    h.send_from(route, call("s1", "test.Streams", "source", Json{{"count", 3}}));
    h.send_from(route, call("k1", "test.Streams", "sink", Json{{"input", "held"}, {"hold", true}}));
    (void)h.expect<CallResult>(uid("s1"));
    (void)h.expect<CallResult>(uid("k1"));
    (void)h.expect<StreamNext>(uid("held"));
    // Another route's call is untouched.
    h.send(call("n2", "test.Echo", "echo", Json{{"value", 1}}));
    (void)h.expect<CallResult>(uid("n2"));

    h.send_transport(RouteClosed{route});
    EXPECT_TRUE(eventually([&] { return h.state->never_dropped->load(); }));
    EXPECT_TRUE(eventually([&] { return h.state->feeders_stopped->load() == 1; }));
    // The peer's stream was cut off: its consumer sees a failure, not an end.
    Receiver<std::int32_t> parked = take_parked();
    EXPECT_EQ(run_on(h.rt, parked.recv()), StreamElement<std::int32_t>(connection_closed()));
    EXPECT_EQ(run_on(h.rt, parked.recv()), std::nullopt);
    EXPECT_TRUE(logs.contains("trace rpc::executor: Route doomed is closed"));
    EXPECT_TRUE(logs.contains("trace rpc::registry: drop_route doomed"));
    expect_none_for<Failure>(uid("n1"));
    EXPECT_EQ(h.registry->request_count(), 0u);
}

TEST_F(Engine, EndOfTheConnectionReleasesEveryStream) {
    util::Uid id = open_source("s1", 1000);
    grant(id, 1);
    (void)h.expect<StreamData>(id);
    h.send(call("k1", "test.Streams", "sink", Json{{"input", "held"}, {"hold", true}}));
    (void)h.expect<CallResult>(uid("k1"));
    EXPECT_TRUE(h.finish());
    EXPECT_TRUE(logs.contains("trace rpc::executor: Receiver job shut down"));
    // The producer was cancelled, so its feeder sees its channel closed; the
    // held receiver sees its stream cut off.
    EXPECT_TRUE(eventually([&] { return h.state->feeders_stopped->load() == 1; }));
    Receiver<std::int32_t> parked = take_parked();
    EXPECT_EQ(run_on(h.rt, parked.recv()), StreamElement<std::int32_t>(connection_closed()));
    EXPECT_EQ(run_on(h.rt, parked.recv()), std::nullopt);
    EXPECT_EQ(h.registry->stream_count(), 0u);
}

}  // namespace
}  // namespace wox::rpc::testing

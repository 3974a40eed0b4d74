// The service registry and dispatch: lookup by exact name, replacement of a
// provider, and what a failed dispatch leaves behind.
#include <gtest/gtest.h>

#include "engine_harness.h"

namespace wox::rpc::testing {
namespace {

asio::awaitable<util::Result<std::string>> answer(std::string text) { co_return text; }

struct Named final : ServiceProvider {
    std::string name;
    explicit Named(std::string n) : name(std::move(n)) {}
    util::Result<MethodFuture> dispatch(MethodCall&) override { return to_method_result(answer(name)); }
};

TEST(ServiceRegistry, ALaterProviderReplacesTheEarlierOne) {
    LogCapture logs;
    ServiceRegistry registry;
    registry.register_service("svc", std::make_shared<Named>("first"));
    registry.register_service("svc", std::make_shared<Named>("second"));
    EXPECT_EQ(logs.count("trace rpc::service: Register service provider for [svc]"), 2u);
    EXPECT_EQ(logs.count("warning rpc::service: Replaced existing implementation of [svc]"), 1u);

    util::Runtime rt(1);
    auto dispatched = dispatch_call(registry, "svc", "any", uid("r"), uid("route"), {});
    ASSERT_TRUE(dispatched.ok());
    auto outcome = run_on(rt, std::move(dispatched->future));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ((*outcome)->to_json(), Json("second"));
    EXPECT_FALSE(dispatch_call(registry, "Svc", "any", uid("r"), uid("route"), {}).ok());
}

TEST(Dispatch, AFailedDispatchOpensNoStream) {
    LogCapture logs;
    EngineHarness h;
    h.send(call("p1", "test.Streams", "pipe", Json{{"input", "pin"}, {"output", 5}}));
    auto failure = h.expect<Failure>(uid("p1"));
    EXPECT_EQ(failure.error, FailureInfo::from_request_error("invalid type: integer `5`, expected a string"));
    h.send(StreamData{uid("pin"), Json(1)});
    h.probe();
    EXPECT_TRUE(logs.contains("trace rpc::executor: No stream registered for id pin"));
    EXPECT_EQ(h.registry->stream_count(), 0u);
    EXPECT_TRUE(h.kept.empty());
}

}  // namespace
}  // namespace wox::rpc::testing

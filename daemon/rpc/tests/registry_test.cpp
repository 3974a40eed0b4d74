// The connection registry on its own: entries, their effects when dropped,
// and routes.
#include <gtest/gtest.h>

#include "engine_support.h"
#include "rpc/registry.h"
#include "util/tests/notify.h"

namespace wox::rpc::testing {
namespace {

asio::awaitable<void> wait_forever(DropFlag flag, util::Notify never) {
    (void)flag;
    co_await never.notified();
}

struct RegistryTest : ::testing::Test {
    util::Runtime rt{2};
    util::Notify never;
    std::shared_ptr<Registry> registry = Registry::create();
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;

    // A task that runs until cancelled; its flag is set when it is gone.
    TaskHandle task() {
        ended.push_back(std::make_shared<std::atomic<bool>>(false));
        return util::spawn(rt.context().get_executor(), wait_forever(DropFlag(ended.back()), never));
    }
    bool task_ended(std::size_t i) {
        return eventually([&] { return ended.at(i)->load(); });
    }

    void TearDown() override {
        registry.reset();
        for (std::size_t i = 0; i < ended.size(); ++i) EXPECT_TRUE(task_ended(i));
    }
};

TEST_F(RegistryTest, ReRegisteringARequestCancelsTheFirstCall) {
    registry->register_request(uid("r"), task(), uid("route"));
    registry->register_request(uid("r"), task(), uid("route"));
    EXPECT_TRUE(task_ended(0));
    EXPECT_FALSE(ended[1]->load());
    EXPECT_EQ(registry->request_count(), 1u);
    auto entry = registry->unregister_request(uid("r"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->route, uid("route"));
    EXPECT_FALSE(registry->unregister_request(uid("r")).has_value());
    entry.reset();
    EXPECT_TRUE(task_ended(1));
}

TEST_F(RegistryTest, AReleasedEntryLetsItsTaskRun) {
    registry->register_request(uid("r"), task(), uid("route"));
    auto entry = registry->unregister_request(uid("r"));
    TaskHandle handle = std::move(entry->task);
    entry->release();
    entry.reset();
    registry->register_request(uid("probe"), task(), uid("route"));
    registry->drop_route(uid("route"));
    EXPECT_TRUE(task_ended(1));
    EXPECT_FALSE(ended[0]->load());
    handle.abort();
}

TEST_F(RegistryTest, StreamDirectionsAreSeparate) {
    auto [budget, controller] = Budget::create();
    registry->register_stream_to_remote(uid("out"), uid("route"), std::move(controller), task());
    auto [r, endpoints] =
        with_serialization_context([] { return apis::read_json<Receiver<std::int32_t>>(Json("in")); });
    auto& from = std::get<FromRemote>(endpoints.at(0).value);
    registry->register_stream_from_remote(uid("in"), uid("route"), std::move(from.sink));

    EXPECT_FALSE(registry->unregister_stream_to_remote(uid("in")).has_value());
    EXPECT_FALSE(registry->unregister_stream_from_remote(uid("out")).has_value());
    EXPECT_EQ(registry->stream_count(), 2u);
    EXPECT_TRUE(registry->resume_stream(uid("out"), 0));
    EXPECT_EQ(budget.available(), 0u);
    EXPECT_TRUE(registry->resume_stream(uid("out"), 3));
    EXPECT_EQ(budget.available(), 3u);
    EXPECT_FALSE(registry->resume_stream(uid("in"), 3));
    EXPECT_FALSE(registry->deliver_stream_item(uid("out"), IncomingElement(Json(1))).found);
    EXPECT_EQ(registry->deliver_stream_item(uid("in"), IncomingElement(Json(1))).put.kind,
              PutOutcome::Kind::delivered);
}

TEST_F(RegistryTest, DropRouteEndsEverythingOfTheRouteOnly) {
    auto [budget, controller] = Budget::create();
    registry->register_stream_to_remote(uid("out"), uid("a"), std::move(controller), task());
    auto [budget_b, controller_b] = Budget::create();
    registry->register_stream_to_remote(uid("out-b"), uid("b"), std::move(controller_b), task());
    registry->register_request(uid("call"), task(), uid("a"));
    auto [r, endpoints] =
        with_serialization_context([] { return apis::read_json<Receiver<std::int32_t>>(Json("in")); });
    registry->register_stream_from_remote(uid("in"), uid("a"), std::move(std::get<FromRemote>(endpoints.at(0).value).sink));

    registry->drop_route(uid("nothing"));
    EXPECT_EQ(registry->stream_count(), 3u);
    registry->drop_route(uid("a"));
    EXPECT_EQ(registry->stream_count(), 1u);
    EXPECT_EQ(registry->request_count(), 0u);
    // The budget ended: acquiring fails at once.
    EXPECT_FALSE(run_on(rt, budget.acquire()));
    // The sink was interrupted and destroyed: the pump finds the failure,
    // then its buffer ended.
    auto& pump = *std::get<FromRemote>(endpoints.at(0).value).pump;
    EXPECT_TRUE(run_on(rt, pump.take()));
    EXPECT_FALSE(run_on(rt, pump.take()));
    EXPECT_TRUE(registry->resume_stream(uid("out-b"), 1));
    EXPECT_TRUE(run_on(rt, budget_b.acquire()));
}

TEST_F(RegistryTest, AfterTheConnectionEndedStreamsAreRefused) {
    registry->close_streams();
    auto [budget, controller] = Budget::create();
    registry->register_stream_to_remote(uid("out"), uid("a"), std::move(controller), task());
    EXPECT_EQ(registry->stream_count(), 0u);
    EXPECT_FALSE(run_on(rt, budget.acquire()));
}

}  // namespace
}  // namespace wox::rpc::testing

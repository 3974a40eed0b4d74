// Shared by the engine's tests: running coroutines with a deadline, capturing
// log lines, and stub services whose methods exercise calls and streams.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/log.h"
#include "logging/tests/log_capture.h"
#include "rpc/channel.h"
#include "rpc/message.h"
#include "rpc/service.h"
#include "util/tests/notify.h"
#include "util/runtime.h"
#include "util/task.h"

namespace wox::rpc::testing {

namespace asio = boost::asio;

inline constexpr auto kDeadline = std::chrono::seconds(60);

// Task results must be default-constructible: results without a default
// travel wrapped.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> work) {
    co_return co_await std::move(work);
}

template <class T>
T run_on(util::Runtime& rt, asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
        auto future = asio::co_spawn(rt.context(), std::move(work), asio::use_future);
        if (future.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("deadline passed");
        future.get();
    } else {
        auto future = asio::co_spawn(rt.context(), wrapped(std::move(work)), asio::use_future);
        if (future.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("deadline passed");
        return std::move(*future.get());
    }
}

template <class T>
T wait_for(std::future<T>& future) {
    if (future.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("deadline passed");
    return future.get();
}

// Polls `done` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done);

inline util::Uid uid(std::string_view text) { return util::Uid::parse(text).value(); }

using log::testing::LogCapture;

// Set when destroyed: shows that a method's computation was dropped.
struct DropFlag {
    std::shared_ptr<std::atomic<bool>> flag;
    explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    DropFlag(DropFlag&& o) noexcept : flag(std::move(o.flag)) {}
    ~DropFlag() {
        if (flag) flag->store(true);
    }
};

// What the stub services leave behind for the tests to look at.
struct StubState {
    std::shared_ptr<std::atomic<bool>> never_dropped = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::vector<Receiver<std::int32_t>> parked;      // receivers nobody reads
    std::vector<util::TaskHandle<void>> feeders;       // tasks feeding returned receivers
    std::shared_ptr<std::atomic<int>> feeders_stopped = std::make_shared<std::atomic<int>>(0);
    util::Notify parked_changed;
};

// "test.Echo": echo {value: i32} -> value; fail -> error "boom";
// never -> waits until cancelled.
// "test.Streams": source {count: u32} -> Receiver of count items;
// nested {count: u32} -> Receiver of one item, a Receiver of count items;
// deferred {die: bool} -> Deferred i32; sink {input, hold: bool} -> sum of
// the items (or {} at once when held); pipe {input, output} -> copies items.
std::shared_ptr<ServiceRegistry> stub_services(std::shared_ptr<StubState> state, asio::any_io_executor tasks);

// Messages as the peer sends them.
TransportMessage envelope(const util::Uid& from, const util::Uid& to, RpcMessage message);
CallRequest call(std::string_view id, std::string service, std::string method, Json args);

}  // namespace wox::rpc::testing

#include "engine_support.h"

#include <thread>

namespace wox::rpc::testing {

bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TransportMessage envelope(const util::Uid& from, const util::Uid& to, RpcMessage message) {
    return make_envelope(from, to, std::move(message));
}

CallRequest call(std::string_view id, std::string service, std::string method, Json args) {
    return CallRequest{uid(id), std::move(service), std::move(method), args.get<Json::object_t>()};
}

namespace {

asio::awaitable<util::Result<std::int32_t>> echo(std::int32_t value) { co_return value; }

asio::awaitable<util::Result<std::int32_t>> fail() { co_return util::Error::msg("boom"); }

asio::awaitable<util::Status> never(DropFlag flag) {
    (void)flag;
    util::Notify never_notified;
    co_await never_notified.notified();
    co_return util::Status{};
}

struct Echo final : ServiceProvider {
    std::shared_ptr<StubState> state;
    explicit Echo(std::shared_ptr<StubState> s) : state(std::move(s)) {}

    util::Result<MethodFuture> dispatch(MethodCall& call) override {
        if (call.method == "echo") {
            auto value = read_argument<std::int32_t>(call, "value");
            if (!value) return std::move(value).error();
            return to_method_result(echo(*value));
        }
        if (call.method == "fail") return to_method_result(fail());
        if (call.method == "never") return to_method_result(never(DropFlag(state->never_dropped)));
        return unknown_method(call);
    }
};

// Counts the feeders that have ended.
struct Counted {
    std::shared_ptr<std::atomic<int>> counter;
    explicit Counted(std::shared_ptr<std::atomic<int>> c) : counter(std::move(c)) {}
    Counted(Counted&& o) noexcept : counter(std::move(o.counter)) {}
    ~Counted() {
        if (counter) ++*counter;
    }
};

asio::awaitable<void> feed(Sender<std::int32_t> out, std::uint32_t count, [[maybe_unused]] Counted counted) {
    for (std::uint32_t i = 0; i < count; ++i)
        if (!co_await out.send(static_cast<std::int32_t>(i))) co_return;
    co_await std::move(out).close();
}

asio::awaitable<util::Result<Receiver<std::int32_t>>> source(std::shared_ptr<StubState> state,
                                                               asio::any_io_executor tasks, std::uint32_t count) {
    auto [tx, rx] = channel<std::int32_t>();
    auto task = util::spawn(tasks, feed(std::move(tx), count, Counted{state->feeders_stopped}));
    std::lock_guard lock(state->mutex);
    state->feeders.push_back(std::move(task));
    co_return std::move(rx);
}

// One item: a receiver of `count` items, fed by a feeder of its own.
asio::awaitable<void> feed_nested(std::shared_ptr<StubState> state, asio::any_io_executor tasks,
                                  Sender<Receiver<std::int32_t>> out, std::uint32_t count) {
    auto [tx, rx] = channel<std::int32_t>();
    {
        auto task = util::spawn(tasks, feed(std::move(tx), count, Counted{state->feeders_stopped}));
        std::lock_guard lock(state->mutex);
        state->feeders.push_back(std::move(task));
    }
    auto sending = out.send(std::move(rx));
    (void)co_await std::move(sending);
    co_await std::move(out).close();
}

asio::awaitable<util::Result<Receiver<Receiver<std::int32_t>>>> nested(std::shared_ptr<StubState> state,
                                                                         asio::any_io_executor tasks,
                                                                         std::uint32_t count) {
    auto [tx, rx] = channel<Receiver<std::int32_t>>();
    util::spawn(tasks, feed_nested(state, tasks, std::move(tx), count));
    co_return std::move(rx);
}

asio::awaitable<util::Result<Deferred<std::int32_t>>> deferred_value(bool die) {
    auto [completer, value] = deferred<std::int32_t>();
    if (!die) completer.send(42);
    co_return std::move(value);
}

asio::awaitable<util::Result<Json>> sink(std::shared_ptr<StubState> state, Receiver<std::int32_t> input, bool hold) {
    if (hold) {
        {
            std::lock_guard lock(state->mutex);
            state->parked.push_back(std::move(input));
        }
        state->parked_changed.notify_waiters();
        co_return Json::object();
    }
    std::int64_t sum = 0;
    Json failure = nullptr;
    for (;;) {
        auto element = co_await input.recv();
        if (!element) break;
        if (auto* f = std::get_if<FailureInfo>(&*element)) {
            failure = f->request_error.value_or("");
            break;
        }
        sum += std::get<0>(*element);
    }
    co_return Json{{"sum", sum}, {"failure", failure}};
}

asio::awaitable<util::Result<std::uint32_t>> pipe(Receiver<std::int32_t> input, Sender<std::int32_t> output) {
    std::uint32_t copied = 0;
    for (;;) {
        auto element = co_await input.recv();
        if (!element) {
            co_await std::move(output).close();
            break;
        }
        if (auto* f = std::get_if<FailureInfo>(&*element)) {
            auto failing = std::move(output).fail(f->request_error.value_or(""));
            co_await std::move(failing);
            break;
        }
        if (!co_await output.send(std::get<0>(*element))) break;
        ++copied;
    }
    co_return copied;
}

struct Streams final : ServiceProvider {
    std::shared_ptr<StubState> state;
    asio::any_io_executor tasks;
    Streams(std::shared_ptr<StubState> s, asio::any_io_executor t) : state(std::move(s)), tasks(std::move(t)) {}

    util::Result<MethodFuture> dispatch(MethodCall& call) override {
        if (call.method == "source") {
            auto count = read_argument<std::uint32_t>(call, "count");
            if (!count) return std::move(count).error();
            return to_method_result(source(state, tasks, *count));
        }
        if (call.method == "nested") {
            auto count = read_argument<std::uint32_t>(call, "count");
            if (!count) return std::move(count).error();
            return to_method_result(nested(state, tasks, *count));
        }
        if (call.method == "deferred") {
            auto die = read_argument<bool>(call, "die");
            if (!die) return std::move(die).error();
            return to_method_result(deferred_value(*die));
        }
        if (call.method == "sink") {
            auto input = read_argument<Receiver<std::int32_t>>(call, "input");
            if (!input) return std::move(input).error();
            auto hold = read_argument<bool>(call, "hold");
            if (!hold) return std::move(hold).error();
            return to_method_result(sink(state, std::move(*input), *hold));
        }
        if (call.method == "pipe") {
            auto input = read_argument<Receiver<std::int32_t>>(call, "input");
            if (!input) return std::move(input).error();
            auto output = read_argument<Sender<std::int32_t>>(call, "output");
            if (!output) return std::move(output).error();
            return to_method_result(pipe(std::move(*input), std::move(*output)));
        }
        return unknown_method(call);
    }
};

}  // namespace

std::shared_ptr<ServiceRegistry> stub_services(std::shared_ptr<StubState> state, asio::any_io_executor tasks) {
    auto registry = std::make_shared<ServiceRegistry>();
    registry->register_service("test.Echo", std::make_shared<Echo>(state));
    registry->register_service("test.Streams", std::make_shared<Streams>(state, tasks));
    return registry;
}

}  // namespace wox::rpc::testing

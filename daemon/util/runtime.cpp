#include "util/runtime.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/blocking.h"
#include "util/lane.h"

namespace wox::util {
namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local boost::asio::io_context* current_lane_context = nullptr;

struct Lane {
    Lane() { boost::asio::make_service<LaneMark>(context); }

    // One thread runs it: Asio then skips locking its own queue where it can.
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
};
}  // namespace

struct Runtime::Impl {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    BlockingPool blocking;
    std::vector<std::thread> threads;
    std::mutex lanes_mutex;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::atomic<std::size_t> next_lane{0};
    bool lanes_closed = false;
    std::unique_ptr<Lane> idle_lane;  // handed out after shutdown: never run
    bool stopped = false;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
    std::signal(SIGPIPE, SIG_IGN);
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    impl_->threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        impl_->threads.emplace_back([this] {
            current_runtime = this;
            impl_->context.run();
            current_runtime = nullptr;
        });
    }
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(1)); }

boost::asio::io_context& Runtime::context() noexcept { return impl_->context; }

boost::asio::io_context& Runtime::lane() {
    std::lock_guard lock(impl_->lanes_mutex);
    if (impl_->lanes_closed) {
        if (!impl_->idle_lane) impl_->idle_lane = std::make_unique<Lane>();
        return impl_->idle_lane->context;
    }
    if (impl_->lanes.empty()) {
        for (std::size_t i = 0; i < impl_->threads.size(); ++i) {
            auto lane = std::make_unique<Lane>();
            // Its reactor (and descriptors) now, not with its first connection.
            { boost::asio::ip::tcp::socket warm(lane->context); }
            lane->thread = std::thread([this, context = &lane->context] {
                current_runtime = this;
                current_lane_context = context;
                context->run();
                current_lane_context = nullptr;
                current_runtime = nullptr;
            });
            impl_->lanes.push_back(std::move(lane));
        }
    }
    return impl_->lanes[impl_->next_lane++ % impl_->lanes.size()]->context;
}

BlockingPool& Runtime::blocking_pool() noexcept { return impl_->blocking; }

std::size_t Runtime::workers() const noexcept { return impl_->threads.size(); }

void Runtime::shutdown(std::chrono::milliseconds grace) {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->context.stop();
    std::vector<std::unique_ptr<Lane>> lanes;
    {
        std::lock_guard lock(impl_->lanes_mutex);
        impl_->lanes_closed = true;
        lanes.swap(impl_->lanes);
    }
    for (auto& lane : lanes) {
        lane->guard.reset();
        lane->context.stop();
    }
    for (auto& t : impl_->threads) t.join();
    for (auto& lane : lanes) lane->thread.join();
    impl_->blocking.shutdown(grace);
    // Handlers still queued (and the coroutine frames they own) are destroyed
    // with the io_contexts, without running; the lanes go first, as their
    // tasks may still hold operations parked on the shared context.
    lanes.clear();
}

Runtime* Runtime::current() noexcept { return current_runtime; }

boost::asio::io_context* Runtime::current_lane() noexcept { return current_lane_context; }


BlockingPool& current_blocking_pool() {
    if (Runtime* rt = Runtime::current()) return rt->blocking_pool();
    // Never destroyed: detached threads may still use it at exit.
    static BlockingPool* fallback = new BlockingPool();
    return *fallback;
}

}  // namespace wox::util

#include "util/runtime.h"

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/blocking.h"

namespace wox::util {
namespace {
thread_local Runtime* current_runtime = nullptr;
}

struct Runtime::Impl {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    BlockingPool blocking;
    std::vector<std::thread> threads;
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

BlockingPool& Runtime::blocking_pool() noexcept { return impl_->blocking; }

std::size_t Runtime::workers() const noexcept { return impl_->threads.size(); }

void Runtime::shutdown(std::chrono::milliseconds grace) {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->blocking.shutdown(grace);
    // Handlers still queued (and the coroutine frames they own) are destroyed
    // with the io_context, without running.
}

Runtime* Runtime::current() noexcept { return current_runtime; }

BlockingPool& current_blocking_pool() {
    if (Runtime* rt = Runtime::current()) return rt->blocking_pool();
    // Never destroyed: detached threads may still use it at exit.
    static BlockingPool* fallback = new BlockingPool();
    return *fallback;
}

}  // namespace wox::util

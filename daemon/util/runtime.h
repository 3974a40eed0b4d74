// The asynchronous runtime: one io_context run by a pool of worker threads
// (shared tasks, timers, the listener), lanes of one thread each that carry
// whole connections, plus the blocking pool for blocking system calls. Creating it ignores SIGPIPE for the whole process,
// so a write to a closed pipe or socket fails with EPIPE instead of killing
// the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace wox::util {

class BlockingPool;

class Runtime {
public:
    // `workers` 0 means one per processor.
    explicit Runtime(std::size_t workers = 0);
    // Shuts down with a grace of one second if that was not done yet.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() noexcept;
    // A lane for a new connection, in turn: one io_context run by one thread,
    // one lane per worker, made on first use. A connection's socket and tasks
    // stay on its lane, so handing an item from one of its tasks to another
    // wakes no other thread.
    boost::asio::io_context& lane();
    BlockingPool& blocking_pool() noexcept;
    std::size_t workers() const noexcept;

    // Stops the workers (tasks still pending are dropped, their coroutine
    // frames destroyed) and waits up to `grace` for running blocking jobs.
    // Must not be called from one of the runtime's own threads.
    void shutdown(std::chrono::milliseconds grace);

    // The runtime whose worker thread calls this, or null.
    static Runtime* current() noexcept;
    // The lane whose thread calls this, or null.
    static boost::asio::io_context* current_lane() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wox::util

#include "util/blocking.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace wox::util {

struct BlockingPool::State {
    std::mutex mutex;
    std::condition_variable work;   // a job arrived or the pool closed
    std::condition_variable ended;  // a thread ended
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;
    std::size_t max_threads;
    std::chrono::milliseconds keep_alive;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
    state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

bool BlockingPool::execute(std::function<void()> job) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return false;
    state_->jobs.push_back(std::move(job));
    if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
        state_->work.notify_one();
        return true;
    }
    ++state_->threads;
    lock.unlock();
    std::thread(&BlockingPool::work, state_).detach();
    return true;
}

std::shared_ptr<BlockingPool::Gate> BlockingPool::gate() const { return state_->gate; }

bool BlockingPool::shutdown(std::chrono::milliseconds grace) {
    state_->gate->close();
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->jobs);
    state_->work.notify_all();
    bool done = state_->ended.wait_for(lock, grace, [&] { return state_->threads == 0; });
    lock.unlock();
    return done;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

void BlockingPool::work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->jobs.empty() && !state->closed) {
            ++state->idle;
            state->work.wait_for(lock, state->keep_alive, [&] { return !state->jobs.empty() || state->closed; });
            --state->idle;
        }
        if (state->jobs.empty()) break;  // closed, or idle for too long
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    --state->threads;
    state->ended.notify_all();
}

}  // namespace wox::util

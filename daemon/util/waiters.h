// Suspended operations of the asynchronous primitives (channels, one-shots,
// semaphores, notifications). A primitive keeps its state under its own mutex
// and parks each operation that cannot complete yet in a WaitQueue; whoever
// completes it hands over the result under that mutex and the handler runs
// later on its own executor, never inline. Cancellation comes through the
// handler's cancellation slot and is decided under the same mutex. A result
// handed over just before a late cancellation can be given back to the
// primitive (the operation then reports cancellation and nothing is lost).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace wox::util::detail {

using boost::system::error_code;

class ParkedOperations;

class Abandonable {
public:
    virtual ~Abandonable() = default;
    // Drops the handler without running it, if the operation is still parked.
    virtual void abandon() = 0;

private:
    friend class ParkedOperations;
    // Links of the context's list of parked operations (an intrusive list:
    // parking allocates nothing there); guarded by that list's mutex. An
    // operation leaves the list before it can be destroyed: its primitive
    // holds it while parked and is held by it.
    Abandonable* parked_prev_ = nullptr;
    Abandonable* parked_next_ = nullptr;
    bool parked_linked_ = false;
    std::weak_ptr<Abandonable> parked_ref_;
};

// The operations parked by handlers of one execution context. When the
// context shuts down (the runtime goes away) they are dropped with their
// handlers, as the context drops its own pending operations; otherwise a
// coroutine parked on a primitive and the primitive's state would keep each
// other alive for ever.
class ParkedOperations : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit ParkedOperations(boost::asio::execution_context& context) : service(context) {}
    ~ParkedOperations() override { generation_.fetch_add(1, std::memory_order_release); }

    // The registry of the context, looked up once per thread and context:
    // the context's own lookup takes a lock and walks its services.
    static ParkedOperations& of(boost::asio::execution_context& context) {
        struct Cached {
            boost::asio::execution_context* context = nullptr;
            ParkedOperations* registry = nullptr;
            std::uint64_t generation = 0;
        };
        thread_local Cached cached;
        const std::uint64_t now = generation_.load(std::memory_order_acquire);
        if (cached.context != &context || cached.generation != now) {
            cached.registry = &boost::asio::use_service<ParkedOperations>(context);
            cached.context = &context;
            cached.generation = now;
        }
        return *cached.registry;
    }

    void add(Abandonable* op, std::weak_ptr<Abandonable> ref) {
        std::lock_guard lock(mutex_);
        op->parked_linked_ = true;
        op->parked_ref_ = std::move(ref);
        op->parked_prev_ = nullptr;
        op->parked_next_ = head_;
        if (head_) head_->parked_prev_ = op;
        head_ = op;
    }
    void remove(Abandonable* op) {
        std::weak_ptr<Abandonable> ref;
        std::lock_guard lock(mutex_);
        // Shutting down may have taken it out already.
        if (!op->parked_linked_) return;
        unlink(op);
        ref.swap(op->parked_ref_);
    }

private:
    void unlink(Abandonable* op) {
        if (op->parked_prev_)
            op->parked_prev_->parked_next_ = op->parked_next_;
        else
            head_ = op->parked_next_;
        if (op->parked_next_) op->parked_next_->parked_prev_ = op->parked_prev_;
        op->parked_prev_ = op->parked_next_ = nullptr;
        op->parked_linked_ = false;
    }

    void shutdown() override {
        std::vector<std::weak_ptr<Abandonable>> ops;
        {
            std::lock_guard lock(mutex_);
            while (head_) {
                Abandonable* op = head_;
                unlink(op);
                ops.push_back(std::move(op->parked_ref_));
            }
        }
        for (auto& ref : ops)
            if (auto op = ref.lock()) op->abandon();
    }

    // Any registry gone makes every thread look its registry up again, so
    // a new context at a dead one's address is never taken for it.
    static inline std::atomic<std::uint64_t> generation_{0};

    std::mutex mutex_;
    Abandonable* head_ = nullptr;
};

// One parked operation completing with (error_code, R), or with (error_code)
// alone when its handler takes only that; D is what the
// primitive needs to know about it (an item to send, permits wanted, ...).
// Every member except the handler is guarded by the primitive's mutex.
template <class R, class D>
class Waiter : public Abandonable {
public:
    explicit Waiter(D d) : data(std::move(d)) {}
    virtual ~Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    D data;
    bool queued = false;
    bool finished = false;     // result decided (handed or cancelled)
    bool late_cancel = false;  // cancellation arrived after the result was decided
    std::list<std::shared_ptr<Waiter>>* list = nullptr;
    typename std::list<std::shared_ptr<Waiter>>::iterator position{};
    ParkedOperations* registry = nullptr;  // while parked
    // Takes a handed result back into the primitive; called under its mutex.
    std::function<void(R&&)> give_back;
    std::mutex* mutex = nullptr;
    std::shared_ptr<void> owner;  // keeps the primitive's state (and mutex) alive

    // Posts the completion to the handler's executor.
    virtual void post(std::shared_ptr<Waiter> self, error_code ec, R value) = 0;
};

template <class R, class D, class Handler>
class HandlerWaiter final : public Waiter<R, D> {
public:
    HandlerWaiter(D d, Handler h) : Waiter<R, D>(std::move(d)), handler_(std::move(h)) {}

    ParkedOperations& context_registry() {
        auto ex = boost::asio::get_associated_executor(handler_);
        return ParkedOperations::of(boost::asio::query(ex, boost::asio::execution::context));
    }

    void abandon() override {
        std::optional<Handler> doomed;
        std::lock_guard lock(*this->mutex);
        if (!this->queued) return;
        this->list->erase(this->position);
        this->queued = false;
        this->finished = true;
        this->registry = nullptr;
        doomed.emplace(std::move(handler_));
    }

    void post(std::shared_ptr<Waiter<R, D>> self, error_code ec, R value) override {
        auto ex = boost::asio::get_associated_executor(handler_);
        boost::asio::post(ex, [self = std::move(self), ec, value = std::move(value)]() mutable {
            static_cast<HandlerWaiter&>(*self).deliver(ec, std::move(value));
        });
    }

private:
    void deliver(error_code ec, R value) {
        {
            std::lock_guard lock(*this->mutex);
            if (this->late_cancel && !ec && this->give_back) {
                this->give_back(std::move(value));
                value = R{};
                ec = boost::asio::error::operation_aborted;
            }
            this->give_back = nullptr;
        }
        Handler h = std::move(handler_);
        // An operation without a value (R is monostate) completes with the
        // error code alone, also for handlers that take any arguments.
        if constexpr (!std::is_invocable_v<Handler, error_code, R> ||
                      (std::is_same_v<R, std::monostate> && std::is_invocable_v<Handler, error_code>))
            std::move(h)(ec);
        else
            std::move(h)(ec, std::move(value));
    }

    Handler handler_;
};

// FIFO of parked operations. Every member function must be called with the
// owning primitive's mutex held.
template <class R, class D = char>
class WaitQueue {
public:
    using Ptr = std::shared_ptr<Waiter<R, D>>;

    bool empty() const noexcept { return list_.empty(); }
    std::size_t size() const noexcept { return list_.size(); }
    Waiter<R, D>& front() { return *list_.front(); }

    // Completes the oldest operation with `value`.
    void complete_front(R value) {
        Ptr w = std::move(list_.front());
        list_.pop_front();
        finish(std::move(w), error_code{}, std::move(value));
    }

    // Completes every parked operation with R(value).
    template <class V>
    void complete_all(const V& value) {
        auto all = std::move(list_);
        list_.clear();
        for (auto& w : all) finish(std::move(w), error_code{}, R(value));
    }

    // Completes (with the value `make(data)`) every operation for which
    // `pred(data)` holds, in order, stopping at the first that fails.
    template <class Pred, class Make>
    void complete_while(Pred pred, Make make) {
        while (!list_.empty() && pred(list_.front()->data)) {
            Ptr w = std::move(list_.front());
            list_.pop_front();
            R value = make(w->data);
            finish(std::move(w), error_code{}, std::move(value));
        }
    }

    // Parks the handler until the primitive completes it. `give_back` (may be
    // empty) restores a handed result when cancellation comes too late.
    template <class Handler>
    void park(Handler&& handler, D data, std::mutex& mutex, std::shared_ptr<void> owner,
              std::function<void(R&&)> give_back) {
        using H = std::decay_t<Handler>;
        Ptr w = make(std::forward<Handler>(handler), std::move(data), mutex, std::move(owner), std::move(give_back));
        list_.push_back(w);
        w->queued = true;
        w->list = &list_;
        w->position = std::prev(list_.end());
        w->registry = &static_cast<HandlerWaiter<R, D, H>&>(*w).context_registry();
        w->registry->add(w.get(), w);
    }

    // Completes at once with `value` (the handler still runs later, on its
    // executor, and a cancellation before then gives the value back).
    template <class Handler>
    void complete_now(Handler&& handler, R value, std::mutex& mutex, std::shared_ptr<void> owner,
                      std::function<void(R&&)> give_back) {
        Ptr w = make(std::forward<Handler>(handler), D{}, mutex, std::move(owner), std::move(give_back));
        finish(std::move(w), error_code{}, std::move(value));
    }

private:
    template <class Handler>
    Ptr make(Handler&& handler, D data, std::mutex& mutex, std::shared_ptr<void> owner,
             std::function<void(R&&)> give_back) {
        using H = std::decay_t<Handler>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<HandlerWaiter<R, D, H>>(std::move(data), std::forward<Handler>(handler));
        w->mutex = &mutex;
        w->owner = std::move(owner);
        w->give_back = std::move(give_back);
        if (slot.is_connected()) {
            std::weak_ptr<Waiter<R, D>> weak = w;
            slot.assign([queue = this, weak](boost::asio::cancellation_type type) {
                using boost::asio::cancellation_type;
                if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
                    cancellation_type::none)
                    return;
                Ptr w = weak.lock();
                if (!w) return;
                std::lock_guard lock(*w->mutex);
                if (w->queued) {
                    queue->list_.erase(w->position);
                    finish(std::move(w), boost::asio::error::operation_aborted, R{});
                } else if (w->finished) {
                    w->late_cancel = true;
                }
            });
        }
        return w;
    }

    static void finish(Ptr w, error_code ec, R value) {
        if (w->registry) w->registry->remove(w.get());
        w->registry = nullptr;
        w->queued = false;
        w->finished = true;
        Waiter<R, D>& ref = *w;
        ref.post(std::move(w), ec, std::move(value));
    }

    std::list<Ptr> list_;
};

}  // namespace wox::util::detail

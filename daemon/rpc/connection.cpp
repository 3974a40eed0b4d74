#include "rpc/connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "rpc/executor.h"
#include "rpc/socket.h"
#include "util/lifetime_wait.h"
#include "util/race.h"
#include "util/runtime.h"

namespace wox::rpc {

namespace asio = boost::asio;

namespace {

// Where the connection's tasks run: its lane when it has one (one thread,
// so hand-offs between its tasks wake nobody), else the worker pool behind
// the caller's executor, where tasks get strands of their own instead of
// queueing behind the caller's strand.
asio::any_io_executor pool_of(asio::any_io_executor ex) {
    if (auto* lane = util::Runtime::current_lane()) return lane->get_executor();
    if (auto* rt = util::Runtime::current()) return rt->context().get_executor();
    for (;;) {
        if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
            ex = s->get_inner_executor();
        } else if (auto* s2 = ex.target<asio::strand<asio::io_context::executor_type>>()) {
            return s2->get_inner_executor();
        } else {
            return ex;
        }
    }
}

}  // namespace

asio::awaitable<void> run_connection(WsStream ws, std::string name, std::shared_ptr<const ServiceRegistry> services,
                                     util::Uid own, util::Lifetime server) {
    // No co_await inside an initializer: the executor is fetched first.
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    SocketEnds ends = start_socket(std::move(ws), std::move(name));
    ExecutorParts parts{own,      std::move(ends.outgoing), std::move(ends.incoming), std::move(ends.status),
                        services, pool_of(caller),          nullptr};
    auto racing = util::race(run_executor(std::move(parts)), util::terminated(server));
    (void)co_await std::move(racing);
}

}  // namespace wox::rpc

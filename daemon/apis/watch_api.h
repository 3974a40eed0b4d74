// The file-watch service "orchard.api.WatchApi": watch (a path and its
// direct children) and watchRecursively (everything below it) subscribe to
// the daemon's watcher and forward its events to the client's stream until
// the client closes the stream or the stream can take no more. A client that
// falls so far behind that the subscription's queue fills up has its stream
// closed with the engine's overflow failure.
#pragma once

#include <memory>
#include <string_view>

#include "apis/watch_types.h"
#include "rpc/channel.h"
#include "rpc/service.h"
#include "watch/watch_mode.h"
#include "watch/watcher.h"

namespace wox::apis {

inline constexpr std::string_view kWatchApiName = "orchard.api.WatchApi";

class WatchApi final : public rpc::ServiceProvider {
public:
    explicit WatchApi(std::shared_ptr<watch::Watcher> watcher) : watcher_(std::move(watcher)) {}

    util::Result<rpc::MethodFuture> dispatch(rpc::MethodCall& call) override;

    // Subscribes (on the blocking pool) and starts forwarding the events to
    // the stream; answers once the subscription exists.
    static boost::asio::awaitable<util::Status> subscribe(std::shared_ptr<watch::Watcher> watcher,
                                                          std::string path, watch::WatchMode mode,
                                                          rpc::Sender<ProtocolEvent> stream);

private:
    std::shared_ptr<watch::Watcher> watcher_;
};

}  // namespace wox::apis

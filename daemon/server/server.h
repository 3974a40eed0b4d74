// The server: builds the remote services once, listens for TCP connections
// (loopback only unless exposed), gives each its own WebSocket connection
// task, and on the first termination request stops accepting, ends every
// connection and returns, waiting at most five seconds for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "apis/temp_dirs.h"
#include "util/channel.h"
#include "util/termination.h"
#include "util/uid.h"

namespace wox::util {
class Runtime;
}

namespace wox::server {

inline constexpr int kListenBacklog = 1024;
inline constexpr std::chrono::seconds kShutdownLimit{5};

struct ServerOptions {
    std::uint16_t port = 0;
    bool exposed = false;
    util::Uid instance_uid;
};

// Blocks the calling (main) thread until the server has stopped; the work
// runs on the runtime's workers. Failing to start is fatal.
void run_server(util::Runtime& runtime, const ServerOptions& options, std::shared_ptr<apis::TempDirs> temp_dirs,
                util::Receiver<util::TerminationRequest> termination);

}  // namespace wox::server

// How a connection's socket ended, as its first finished socket task saw it.
#pragma once

#include <string>

namespace wox::rpc {

struct SocketStatus {
    enum class Kind { Stopped, SocketClosed, SocketFailed };
    Kind kind = Kind::Stopped;
    std::string error;  // SocketFailed: the WebSocket error's debugging form

    // "Stopped", "SocketClosed" or "SocketFailed(<error>)"
    std::string debug_text() const {
        switch (kind) {
            case Kind::Stopped: return "Stopped";
            case Kind::SocketClosed: return "SocketClosed";
            case Kind::SocketFailed: break;
        }
        return "SocketFailed(" + error + ")";
    }
};

}  // namespace wox::rpc

// The socket of one connection: a sending task writes each outgoing
// transport message as one text frame, a receiving task turns text frames
// into transport messages, and the first of them to end reports how the
// socket ended. The executor sees only the two bounded queues (1024
// messages each) and the status.
#pragma once

#include <cstddef>
#include <string>

#include "rpc/message.h"
#include "rpc/socket_status.h"
#include "rpc/websocket.h"
#include "util/channel.h"
#include "util/oneshot.h"

namespace wox::rpc {

struct SocketEnds {
    util::Sender<TransportMessage> outgoing;
    util::Receiver<TransportMessage> incoming;
    util::OneshotReceiver<SocketStatus> status;
};

// Writes the message's text frame straight into the stream's gathered bytes:
// the bytes the WebSocket itself would write for its text. The header is
// sized from `at_least` and corrected when the text's length differs. False,
// with nothing appended, when the stream cannot take it at once.
bool gather_frame(GatheringStream& stream, const TransportMessage& message, std::size_t at_least);

// Starts the tasks on the WebSocket (after its opening handshake). `name`
// ("127.0.0.1:54321 connection") begins the socket's log lines.
SocketEnds start_socket(WsStream ws, std::string name);

}  // namespace wox::rpc

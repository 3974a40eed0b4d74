#include "rpc/channel.h"

// GCC 12 misreads the coroutine frames' own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wox::rpc {

namespace detail {

util::Result<util::Uid> read_channel_id(const Json& value) {
    auto text = apis::read_json<std::string>(value);
    if (!text) return std::move(text).error();
    return util::Uid::parse(*text);
}

}  // namespace detail

void to_json(Json& j, const Socket& socket) {
    Json out = Json::object();
    out["receiver"] = Json(socket.receiver);
    out["sender"] = Json(socket.sender);
    j = std::move(out);
}

}  // namespace wox::rpc

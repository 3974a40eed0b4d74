// The file service end to end: an in-test server that runs each WebSocket
// connection with FsApi registered, and the shared JSON client calling it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "apis/fs_api.h"
#include "apis/protocol_path.h"
#include "rpc/base64.h"
#include "rpc/connection.h"
#include "util/lifetime.h"
#include "util/runtime.h"
#include "engine_test_server.h"
#include "json_client.h"

namespace wox::apis::fs_e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline const std::string kDaemon = "fs-e2e-daemon";

using testing::eventually;

class FsServer : public test_server::EngineTestServer {
public:
    FsServer() : EngineTestServer(util::Uid::parse(kDaemon).value()) {
        registry().register_service(kFsApiName, std::make_shared<FsApi>(own, temp_dirs));
        start();
    }
    ~FsServer() {
        stop();
        temp_dirs->dispose();
    }

    std::shared_ptr<TempDirs> temp_dirs = std::make_shared<TempDirs>();
};

// The shared client, calling the file service by default.
class Client : public testing::JsonClient {
public:
    explicit Client(std::uint16_t port) : JsonClient(port, kDaemon) {}

    using JsonClient::call;
    using JsonClient::start;
    Json call(std::string_view method, Json args = Json::object()) {
        return JsonClient::call(kFsApiName, method, std::move(args));
    }
    void start(std::string_view id, std::string_view method, Json args) {
        JsonClient::start(id, kFsApiName, method, std::move(args));
    }

    // The single item of a completion stream, then its normal end; or the
    // failure the stream was closed with, as {"closedWith": failure}.
    Json completion(std::string_view stream) {
        grant(stream, 10);
        Json m = expect_any({"stream_data", "stream_closed"}, stream);
        if (m["type"] == "stream_closed") return Json{{"closedWith", m.value("error", Json())}};
        Json closed = expect("stream_closed", stream);
        EXPECT_TRUE(!closed.contains("error") || closed["error"].is_null()) << closed;
        return m["data"];
    }
};

inline Json wire_path(const std::string& native) { return Json(ProtocolPath::from_native(native).value()); }
inline Json success(Json value) { return Json{{"type", "success"}, {"value", std::move(value)}}; }
inline Json failure(std::string kind, std::string message) {
    return Json{{"type", "failure"}, {"error", {{"type", std::move(kind)}, {"message", std::move(message)}}}};
}

}  // namespace wox::apis::fs_e2e

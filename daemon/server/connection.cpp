#include "server/connection.h"

#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/fatal_error.h"
#include "logging/log.h"
#include "rpc/connection.h"
#include "rpc/websocket.h"
#include "server/handshake_policy.h"

namespace wox::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr const char* kTarget = "server";

using Request = http::request<http::empty_body>;

std::optional<std::string_view> header(const Request& request, http::field field) {
    auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

asio::awaitable<void> refuse(rpc::WsStream& ws, const Request& request) {
    http::response<http::string_body> response{http::status::forbidden, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = "Forbidden\n";
    response.prepare_payload();
    beast::error_code ignored;
    auto& stream = beast::get_lowest_layer(ws);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ignored));
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The server side of the opening handshake; false when the connection ends here.
asio::awaitable<bool> accept_websocket(rpc::WsStream& ws, const ConnectionSetup& setup) {
    auto& stream = beast::get_lowest_layer(ws);
    beast::error_code error;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    // A peer that never completes its request must not hold the connection forever.
    stream.expires_after(kHandshakeLimit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        LOG_ERROR(kTarget, "ws error: {}", error.message());
        co_return false;
    }
    Request request = parser.release();
    if (auto refusal = refuse_handshake(header(request, http::field::host), header(request, http::field::origin),
                                        setup.exposed)) {
        LOG_WARN(kTarget, "[{}] Refused WebSocket handshake: {}", setup.name, *refusal);
        co_await refuse(ws, request);
        co_return false;
    }
    // From here the WebSocket's own limit applies; the stream's expiry must not.
    stream.expires_never();
    websocket::stream_base::timeout limits{kHandshakeLimit, websocket::stream_base::none(), false};
    ws.set_option(limits);
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        LOG_ERROR(kTarget, "ws error: {}", error.message());
        co_return false;
    }
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    co_return true;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, ConnectionSetup setup) {
    try {
        beast::error_code error;
        // A peer already gone leaves nothing to set up.
        socket.remote_endpoint(error);
        if (error) co_return;
        rpc::WsStream ws = rpc::prepare_websocket(std::move(socket));
        if (!co_await accept_websocket(ws, setup)) co_return;
        co_await rpc::run_connection(std::move(ws), std::move(setup.name), std::move(setup.registry),
                                     setup.instance_uid, std::move(setup.server));
    } catch (...) {
        // Only this connection ends.
        log::log_task_exception(std::current_exception());
    }
}

}  // namespace wox::server

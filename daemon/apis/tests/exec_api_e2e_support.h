// The process service end to end: an in-test server that hands each
// WebSocket connection to the RPC engine with ExecApi registered, a blocking
// client that plays the front end (calls, credit, stream items), and a log
// capture. Every read of the client fails after a deadline.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "apis/exec_api.h"
#include "logging/log.h"
#include "logging/tests/log_capture.h"
#include "rpc/base64.h"
#include "rpc/connection.h"
#include "rpc/message.h"
#include "util/lifetime.h"
#include "util/runtime.h"
#include "engine_test_server.h"
#include "json_client.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Its own namespace: the other end-to-end supports have a Client too.
namespace wox::apis::testing::exec_e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using rpc::Json;

inline constexpr auto kDeadline = 60s;

inline util::Uid uid(std::string_view text) { return util::Uid::parse(text).value(); }

// Polls `done` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kDeadline) {
    return testing::eventually(done, limit);
}

using log::testing::LogCapture;

class TestServer : public test_server::EngineTestServer {
public:
    TestServer() : EngineTestServer(uid("daemon-instance")) {
        registry().register_service(kExecApiName, std::make_shared<ExecApi>(std::make_shared<exec::ProcessLauncher>()));
        start();
    }
};

// What the client saw of one exec call.
struct ExecRun {
    std::string id;  // request id; the streams are id + "i", "c", "o", "e"
    std::optional<std::string> failure;  // the call's requestError
    bool answered = false;
    std::int32_t pid = 0;
    std::optional<util::Uid> exit_stream;
    std::string out, err;
    bool out_closed = false, err_closed = false;
    bool exit_done = false;
    std::optional<Json> exit_value;           // the ExitStatus record
    std::optional<rpc::FailureInfo> exit_failure;
    bool out_after_exit = false;  // an output chunk came after the exit status
    std::size_t largest_chunk = 0;  // of either output stream

    util::Uid stream(char kind) const { return uid(id + kind); }
    bool finished() const { return failure || (answered && out_closed && err_closed && exit_done); }
    // The exit code, or null for none.
    Json exit_code() const { return exit_value ? (*exit_value)["exitCode"] : Json("no exit status"); }
};

// A blocking front end.
class Client {
public:
    Client(std::uint16_t port, util::Uid daemon) : daemon_(daemon) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{static_cast<time_t>(kDeadline.count()), 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1", "/");
    }
    ~Client() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
        beast::flat_buffer buffer;
        while (!ec) ws_.read(buffer, ec);
    }

    void send(rpc::RpcMessage message) {
        ws_.text(true);
        ws_.write(asio::buffer(rpc::make_envelope(uid("peer"), daemon_, std::move(message)).to_json()));
    }

    rpc::RpcMessage next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        std::string frame = beast::buffers_to_string(buffer.data());
        auto message = rpc::TransportMessage::from_json(frame);
        if (!message) throw std::runtime_error("bad frame " + frame);
        auto rpc = std::move(std::get<rpc::Envelope>(message->value)).read_payload();
        if (!rpc) throw std::runtime_error("bad payload " + frame);
        return std::move(rpc).value();
    }

    // A plain call and its outcome: the result, or the failure's text.
    std::pair<std::optional<Json>, std::string> call(std::string_view method, Json args) {
        const std::string id = fmt::format("q{}", ++calls_);
        send(rpc::CallRequest{uid(id), "orchard.api.ExecApi", std::string(method), args.get<Json::object_t>()});
        for (;;) {
            rpc::RpcMessage m = next();
            if (auto* r = std::get_if<rpc::CallResult>(&m.value); r && r->request_id == uid(id))
                return {std::move(r->result), {}};
            if (auto* f = std::get_if<rpc::Failure>(&m.value); f && f->request_id == uid(id))
                return {std::nullopt, f->error.request_error.value_or("")};
            dispatch(std::move(m));
        }
    }

    // Starts exec with the four streams named after the run and grants the
    // output streams their credit.
    ExecRun& start_exec(Json args) {
        auto run = std::make_unique<ExecRun>();
        run->id = fmt::format("x{}", ++calls_);
        args["stdin"] = run->id + "i";
        args["control"] = run->id + "c";
        args["stdout"] = run->id + "o";
        args["stderr"] = run->id + "e";
        send(rpc::CallRequest{uid(run->id), "orchard.api.ExecApi", "exec", args.get<Json::object_t>()});
        send(rpc::StreamNext{run->stream('o'), 100000});
        send(rpc::StreamNext{run->stream('e'), 100000});
        ExecRun& ref = *run;
        runs_.push_back(std::move(run));
        return ref;
    }

    void write_stdin(const ExecRun& run, std::string_view bytes) {
        send(rpc::StreamData{run.stream('i'), rpc::Base64::copy_of(bytes).encoded()});
    }
    void close_stdin(const ExecRun& run) { send(rpc::StreamClosed{run.stream('i'), std::nullopt}); }
    void command(const ExecRun& run, Json command) { send(rpc::StreamData{run.stream('c'), std::move(command)}); }
    void close_control(const ExecRun& run) { send(rpc::StreamClosed{run.stream('c'), std::nullopt}); }

    // Reads messages until `done` holds.
    void until(const std::function<bool()>& done) {
        while (!done()) dispatch(next());
    }
    void finish(const ExecRun& run) {
        until([&] { return run.finished(); });
    }

private:
    void dispatch(rpc::RpcMessage m) {
        for (auto& run : runs_) {
            if (auto* r = std::get_if<rpc::CallResult>(&m.value); r && r->request_id == uid(run->id)) {
                run->answered = true;
                run->pid = r->result.at("pid").get<std::int32_t>();
                run->exit_stream = uid(r->result.at("exitCode").get<std::string>());
                send(rpc::StreamNext{*run->exit_stream, 10});
                return;
            }
            if (auto* f = std::get_if<rpc::Failure>(&m.value); f && f->request_id == uid(run->id)) {
                run->failure = f->error.request_error.value_or("");
                return;
            }
            if (auto* d = std::get_if<rpc::StreamData>(&m.value)) {
                if (d->stream_id == run->stream('o') || d->stream_id == run->stream('e')) {
                    auto bytes = rpc::decode_base64(d->data.get<std::string>()).value();
                    (d->stream_id == run->stream('o') ? run->out : run->err).append(bytes.begin(), bytes.end());
                    run->largest_chunk = std::max(run->largest_chunk, bytes.size());
                    if (run->exit_value || run->exit_done) run->out_after_exit = true;
                    return;
                }
                if (run->exit_stream && d->stream_id == *run->exit_stream) {
                    run->exit_value = d->data;
                    return;
                }
            }
            if (auto* c = std::get_if<rpc::StreamClosed>(&m.value)) {
                if (c->stream_id == run->stream('o')) run->out_closed = true;
                if (c->stream_id == run->stream('e')) run->err_closed = true;
                if (run->exit_stream && c->stream_id == *run->exit_stream) {
                    run->exit_done = true;
                    run->exit_failure = c->error;
                }
                if (c->stream_id == run->stream('o') || c->stream_id == run->stream('e') ||
                    (run->exit_stream && c->stream_id == *run->exit_stream))
                    return;
            }
        }
        // Credit for our input streams and their closing: nothing to do.
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    util::Uid daemon_;
    int calls_ = 0;
    std::vector<std::unique_ptr<ExecRun>> runs_;
};

}  // namespace wox::apis::testing::exec_e2e

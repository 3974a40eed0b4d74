// The TCP stream under a connection's WebSocket. What is written is gathered
// in one buffer and sent with one write once the handlers ready to run on
// the connection's executor have had their turn: many frames go out per
// system call and per wake-up of the peer, whoever wrote them (messages,
// pongs, the close frame). A write completes at once while less than
// kGatherLimit bytes wait; past that it waits until they are handed to the
// socket.
// Reading goes the same way round: once the socket is readable, one read
// takes up to kReadAhead bytes, and the WebSocket's many small reads (a
// frame's header, then its payload) are served from them; the buffer exists
// only while it holds bytes, so an idle connection keeps none.
// Only ever used from the connection's one executor (its lane or strand).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace wox::rpc {

inline constexpr std::size_t kGatherLimit = 1 << 20;
// A flush waits while the buffer keeps growing, up to this much or this many
// turns of the executor: a busy stream goes out in large writes, a lone
// message after one turn.
inline constexpr std::size_t kGatherEnough = 256 * 1024;
inline constexpr int kGatherTurns = 64;
// A buffer grown past this is given back once everything has gone out, so
// idle connections stay small (a flowing stream keeps reusing it).
inline constexpr std::size_t kGatherKeep = 16 * 1024;
inline constexpr std::size_t kReadAhead = 64 * 1024;

class GatheringStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;

    explicit GatheringStream(boost::asio::ip::tcp::socket socket)
        : state_(std::make_shared<State>(std::move(socket))) {}

    executor_type get_executor() noexcept { return state_->stream.get_executor(); }
    next_layer_type& next_layer() noexcept { return state_->stream; }
    const next_layer_type& next_layer() const noexcept { return state_->stream; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [state = state_](auto handler, const Buffers& b) { State::read(state, std::move(handler), b); }, token,
            buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [state = state_](auto handler, const Buffers& b) { State::write(state, std::move(handler), b); }, token,
            buffers);
    }

    // Appends `head` and `body` as one write that would complete at once
    // does, without an asynchronous operation; false, with nothing appended,
    // when the socket failed, a write waits or the gathered bytes would reach
    // kGatherLimit: the caller then writes the usual way.
    bool append_now(std::string_view head, std::string_view body) {
        State& s = *state_;
        const std::size_t n = head.size() + body.size();
        if (s.failed || s.waiting || s.pending.size() + n >= kGatherLimit) return false;
        s.pending.reserve(s.pending.size() + n);
        s.pending.append(head);
        s.pending.append(body);
        State::schedule(state_);
        return true;
    }

    // The gathered bytes, for appending one frame in place when a write of at
    // least `at_least` bytes would complete at once; null when it would not
    // (as for append_now). The caller calls appended() once it has written,
    // or takes back what it wrote.
    std::string* gather_buffer(std::size_t at_least) {
        State& s = *state_;
        if (s.failed || s.waiting || s.pending.size() + at_least >= kGatherLimit) return nullptr;
        return &s.pending;
    }
    void appended() { State::schedule(state_); }

    // Completes once everything written so far has gone out (or the socket failed).
    template <class Token>
    auto async_drain(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
            [state = state_](auto handler) { State::drain(state, std::move(handler)); }, token);
    }

private:
    using WriteHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
    using DrainHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

    struct State {
        explicit State(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

        boost::beast::tcp_stream stream;
        std::string pending;   // gathered, not yet handed to the socket
        std::string sending;   // being written now
        bool scheduled = false;  // a flush is posted or its write is running
        std::size_t seen = 0;    // what the posted flush saw last
        int turns = 0;
        boost::beast::error_code failed;
        // Beast writes one thing at a time, so at most one write waits for room.
        std::optional<WriteHandler> waiting;
        std::size_t waiting_size = 0;
        std::vector<DrainHandler> drained;

        template <class Handler, class Buffers>
        static void write(const std::shared_ptr<State>& self, Handler handler, const Buffers& buffers) {
            namespace asio = boost::asio;
            auto ex = self->stream.get_executor();
            if (self->failed) {
                asio::post(ex, asio::append(std::move(handler), self->failed, std::size_t{0}));
                return;
            }
            const std::size_t n = asio::buffer_size(buffers);
            self->pending.reserve(self->pending.size() + n);
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer b(*it);
                self->pending.append(static_cast<const char*>(b.data()), b.size());
            }
            schedule(self);
            if (self->pending.size() < kGatherLimit) {
                asio::post(ex, asio::append(std::move(handler), boost::beast::error_code{}, n));
            } else {
                self->waiting.emplace(std::move(handler));
                self->waiting_size = n;
            }
        }

        // What was read ahead and not yet taken: [read_at, read_end) of read_buffer.
        std::unique_ptr<char[]> read_buffer;
        std::size_t read_at = 0;
        std::size_t read_end = 0;

        template <class Handler, class Buffers>
        static void read(const std::shared_ptr<State>& self, Handler handler, const Buffers& buffers) {
            namespace asio = boost::asio;
            if (asio::buffer_size(buffers) == 0 || self->read_at < self->read_end) {
                const std::size_t n = take_read(self, buffers);
                asio::post(self->stream.get_executor(), asio::append(std::move(handler), boost::beast::error_code{}, n));
                return;
            }
            auto& socket = self->stream.socket();
            socket.async_wait(asio::ip::tcp::socket::wait_read,
                              [self, buffers, handler = std::move(handler)](boost::beast::error_code ec) mutable {
                                  std::size_t n = 0;
                                  if (!ec) ec = fill(self);
                                  if (!ec) n = take_read(self, buffers);
                                  if (ec == boost::asio::error::would_block) {
                                      // Readable turned out empty: wait again.
                                      read(self, std::move(handler), buffers);
                                      return;
                                  }
                                  std::move(handler)(ec, n);
                              });
        }

        // One read of what the socket holds, without waiting.
        static boost::beast::error_code fill(const std::shared_ptr<State>& self) {
            auto& socket = self->stream.socket();
            if (!self->read_buffer) self->read_buffer.reset(new char[kReadAhead]);
            boost::beast::error_code ec;
            if (!socket.non_blocking()) socket.non_blocking(true, ec);
            if (ec) return ec;
            const std::size_t n = socket.read_some(boost::asio::buffer(self->read_buffer.get(), kReadAhead), ec);
            if (ec) {
                self->read_buffer.reset();
                return ec;
            }
            self->read_at = 0;
            self->read_end = n;
            return {};
        }

        template <class Buffers>
        static std::size_t take_read(const std::shared_ptr<State>& self, const Buffers& buffers) {
            const std::size_t n = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(self->read_buffer.get() + self->read_at, self->read_end - self->read_at));
            self->read_at += n;
            if (self->read_at == self->read_end) {
                self->read_buffer.reset();
                self->read_at = self->read_end = 0;
            }
            return n;
        }

        template <class Handler>
        static void drain(const std::shared_ptr<State>& self, Handler handler) {
            if (!self->scheduled) {
                boost::asio::post(self->stream.get_executor(), boost::asio::append(std::move(handler), self->failed));
                return;
            }
            self->drained.emplace_back(std::move(handler));
        }

        static void schedule(const std::shared_ptr<State>& self) {
            if (self->scheduled) return;
            self->scheduled = true;
            self->seen = self->pending.size();
            self->turns = 0;
            boost::asio::post(self->stream.get_executor(), [self] { gather(self); });
        }

        // Lets the executor take another turn while the buffer still grows.
        static void gather(const std::shared_ptr<State>& self) {
            if (self->pending.size() > self->seen && self->pending.size() < kGatherEnough &&
                ++self->turns < kGatherTurns && !self->waiting && !self->failed) {
                self->seen = self->pending.size();
                boost::asio::post(self->stream.get_executor(), [self] { gather(self); });
                return;
            }
            flush(self);
        }

        static void flush(const std::shared_ptr<State>& self) {
            if (self->pending.empty() || self->failed) {
                self->scheduled = false;
                finish(self);
                return;
            }
            self->sending.swap(self->pending);
            self->pending.clear();
            // The waiting write's bytes are on their way: the next batch gathers meanwhile.
            complete_waiting(self);
            boost::asio::async_write(self->stream, boost::asio::buffer(self->sending),
                                     [self](boost::beast::error_code ec, std::size_t) {
                                         // Kept while the stream flows: the next batch
                                         // gathers into it without growing anew.
                                         self->sending.clear();
                                         if (ec) self->failed = ec;
                                         flush(self);
                                     });
        }

        static void complete_waiting(const std::shared_ptr<State>& self) {
            if (!self->waiting) return;
            WriteHandler h = std::move(*self->waiting);
            self->waiting.reset();
            boost::asio::post(self->stream.get_executor(),
                              boost::asio::append(std::move(h), self->failed,
                                                  self->failed ? std::size_t{0} : self->waiting_size));
        }

        // Completes what waited for the buffer to go out.
        static void finish(const std::shared_ptr<State>& self) {
            if (self->pending.capacity() > kGatherKeep) std::string().swap(self->pending);
            if (self->sending.capacity() > kGatherKeep) std::string().swap(self->sending);
            complete_waiting(self);
            std::vector<DrainHandler> drained;
            drained.swap(self->drained);
            for (auto& h : drained)
                boost::asio::post(self->stream.get_executor(), boost::asio::append(std::move(h), self->failed));
        }
    };

    std::shared_ptr<State> state_;
};

// The WebSocket's closing handshake ends with a teardown: it waits until
// what was gathered (the close frame among it) has gone out.
inline void teardown(boost::beast::role_type role, GatheringStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream& stream, Handler&& handler) {
    stream.async_drain([role, &next = stream.next_layer(),
                        handler = std::forward<Handler>(handler)](boost::beast::error_code) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, next, std::move(handler));
    });
}

}  // namespace wox::rpc

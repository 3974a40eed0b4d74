// The TCP stream under a connection's WebSocket. What is written is gathered
// in one buffer and sent with one write once the handlers ready to run on
// the connection's executor have had their turn: many frames go out per
// system call and per wake-up of the peer, whoever wrote them (messages,
// pongs, the close frame). A write completes at once while less than
// kGatherLimit bytes wait; past that it waits until they are handed to the
// socket.
// Reading goes the same way round: one read takes what the socket holds, up
// to kReadAhead bytes, into one buffer. The socket's receiving task reads
// whole frames straight from it (frame_reader.h); the WebSocket's own reads
// (of every other frame) are served from it too, one frame at a time, so
// that the WebSocket never holds bytes past the frame it reads. The buffer
// exists only while it holds bytes or a read fills it, so an idle
// connection keeps none.
// Only ever used from the connection's one executor (its lane or strand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

#include "rpc/frame_reader.h"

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
inline constexpr std::size_t kReadAhead = 256 * 1024;
// What an idle connection reads into while it waits, before the buffer is made.
inline constexpr std::size_t kFirstRead = 512;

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

    // Room held for gathering and sending, whether in use or kept for the next burst.
    std::size_t write_room() const noexcept { return state_->pending.capacity() + state_->sending.capacity(); }

    // From here on the bytes read are the client's WebSocket frames, and the
    // WebSocket holds none of them yet (its opening handshake is done).
    void frames_begin() { state_->framed = true; }

    // The bytes received and not yet taken; the frames there may be unmasked
    // in place.
    char* received() noexcept { return state_->read_buffer.get() + state_->read_at; }
    std::size_t received_size() const noexcept { return state_->read_end - state_->read_at; }
    // Takes whole frames off the front, while the WebSocket is between frames.
    void take(std::size_t n) noexcept { state_->read_at += n; }
    // True while the next bytes start a frame and no read has failed: the
    // receiving task may read frames itself.
    bool frames_ready() const noexcept { return !state_->read_error && state_->frame_left == 0; }

    // Reads more of what the socket holds behind the received bytes
    // (kReadAhead bytes at most in all); completes once something was read,
    // or the read failed: the failure then waits for the WebSocket's next read.
    template <class Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [state = state_](auto handler) { State::fill(state, FillHandler(std::move(handler))); }, token);
    }

    // Completes once everything written so far has gone out (or the socket failed).
    template <class Token>
    auto async_drain(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
            [state = state_](auto handler) { State::drain(state, std::move(handler)); }, token);
    }

private:
    using WriteHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
    using DrainHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;
    using FillHandler = boost::asio::any_completion_handler<void()>;

    struct State {
        explicit State(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

        boost::beast::tcp_stream stream;
        std::string pending;   // gathered, not yet handed to the socket
        std::string sending;   // being written now
        bool scheduled = false;  // a flush is posted or its write is running
        std::size_t seen = 0;    // what the posted flush saw last
        int turns = 0;
        bool releasing = false;  // a release of the buffers waits for the connection to stay idle
        int idle_turns = 0;
        boost::beast::error_code failed;
        // Beast writes one thing at a time, so at most one write waits for room.
        std::optional<WriteHandler> waiting;
        std::size_t waiting_size = 0;
        std::vector<DrainHandler> drained;

        // Held by each operation that stored handlers wait on. The runtime
        // destroys such an operation without running it only as it shuts
        // down: the handlers waiting on it go with it, as the runtime's own
        // do, instead of keeping alive the State they hold.
        class Keep {
        public:
            explicit Keep(std::shared_ptr<State> self) : self_(std::move(self)) {}
            Keep(Keep&&) noexcept = default;
            Keep& operator=(Keep&&) = delete;
            ~Keep() {
                if (self_) drop_waiters(*self_);
            }
            std::shared_ptr<State> take() noexcept { return std::move(self_); }

        private:
            std::shared_ptr<State> self_;
        };

        static void drop_waiters(State& s) {
            std::vector<FillHandler> fills;
            fills.swap(s.fill_waiters);
            if (s.waiting) {
                WriteHandler dropped = std::move(*s.waiting);
                s.waiting.reset();
            }
            std::vector<DrainHandler> drained;
            drained.swap(s.drained);
        }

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

        // What was read and not yet taken: [read_at, read_end) of read_buffer.
        std::unique_ptr<char[]> read_buffer;
        std::size_t read_at = 0;
        std::size_t read_end = 0;
        char first[kFirstRead];
        bool filling = false;                  // a read of the socket is under way
        bool flowing = false;                  // the last read brought more than a message or two
        std::vector<FillHandler> fill_waiters;  // the receiving task, the WebSocket
        boost::beast::error_code read_error;   // kept for the WebSocket's next read
        bool framed = false;
        std::uint64_t frame_left = 0;  // of the frame the WebSocket reads

        // The WebSocket's reads.
        template <class Handler, class Buffers>
        static void read(const std::shared_ptr<State>& self, Handler handler, const Buffers& buffers) {
            namespace asio = boost::asio;
            auto ex = self->stream.get_executor();
            if (asio::buffer_size(buffers) == 0) {
                asio::post(ex, asio::append(std::move(handler), boost::beast::error_code{}, std::size_t{0}));
                return;
            }
            if (const std::size_t n = servable(*self)) {
                const std::size_t taken = take_read(*self, buffers, n);
                asio::post(ex, asio::append(std::move(handler), boost::beast::error_code{}, taken));
                return;
            }
            if (self->read_error) {
                asio::post(ex, asio::append(std::move(handler), self->read_error, std::size_t{0}));
                return;
            }
            fill(self, FillHandler([self, buffers, handler = std::move(handler)]() mutable {
                     read(self, std::move(handler), buffers);
                 }));
        }

        // How much the WebSocket may take now: never past the end of the frame
        // it reads; 0 when more must be read first.
        static std::size_t servable(State& s) {
            const std::size_t held = s.read_end - s.read_at;
            if (held == 0 || !s.framed) return held;
            if (s.frame_left == 0) {
                const auto extent = frame_extent(s.read_buffer.get() + s.read_at, held);
                // With the socket failed, what is left goes as it is.
                if (!extent) return s.read_error ? held : 0;
                s.frame_left = extent->total();
            }
            return s.frame_left < held ? static_cast<std::size_t>(s.frame_left) : held;
        }

        template <class Buffers>
        static std::size_t take_read(State& s, const Buffers& buffers, std::size_t n) {
            const std::size_t taken =
                boost::asio::buffer_copy(buffers, boost::asio::buffer(s.read_buffer.get() + s.read_at, n));
            s.read_at += taken;
            if (s.framed) s.frame_left = s.frame_left > taken ? s.frame_left - taken : 0;
            if (s.read_at == s.read_end) release_read(s);
            return taken;
        }

        static void release_read(State& s) {
            s.read_buffer.reset();
            s.read_at = s.read_end = 0;
        }

        // One read of the socket at a time, whoever waits for it.
        static void fill(const std::shared_ptr<State>& self, FillHandler done) {
            self->fill_waiters.push_back(std::move(done));
            if (self->filling) return;
            self->filling = true;
            start_fill(self);
        }

        static void start_fill(const std::shared_ptr<State>& self) {
            namespace asio = boost::asio;
            State& s = *self;
            auto& socket = s.stream.socket();
            if (s.read_at == s.read_end) {
                if (s.read_buffer && s.flowing) {
                    // A stream that flows finds bytes at once: no wait, no new buffer.
                    s.read_at = s.read_end = 0;
                    boost::beast::error_code ec;
                    if (!socket.non_blocking()) socket.non_blocking(true, ec);
                    const std::size_t n = ec ? 0 : socket.read_some(asio::buffer(s.read_buffer.get(), kReadAhead), ec);
                    if (ec != asio::error::would_block) {
                        s.read_end = n;
                        s.flowing = n > kFirstRead;
                        if (ec) s.read_error = ec;
                        asio::post(s.stream.get_executor(),
                                   [keep = Keep(self)]() mutable { end_fill(keep.take()); });
                        return;
                    }
                }
                release_read(s);
                // Waiting, a connection holds a few bytes of room only. (The
                // socket's own read still tries at once when bytes may be there.)
                socket.async_read_some(asio::buffer(s.first, kFirstRead),
                                       [keep = Keep(self)](boost::beast::error_code ec, std::size_t n) mutable {
                                           const auto self = keep.take();
                                           State& t = *self;
                                           if (!ec) {
                                               t.read_buffer.reset(new char[kReadAhead]);
                                               std::memcpy(t.read_buffer.get(), t.first, n);
                                               t.read_at = 0;
                                               t.read_end = n;
                                               t.flowing = false;
                                               if (n == kFirstRead) read_more(t);
                                           } else {
                                               t.read_error = ec;
                                           }
                                           end_fill(self);
                                       });
                return;
            }
            // The part of a frame already here moves to the front.
            if (s.read_at > 0) {
                std::memmove(s.read_buffer.get(), s.read_buffer.get() + s.read_at, s.read_end - s.read_at);
                s.read_end -= s.read_at;
                s.read_at = 0;
            }
            socket.async_read_some(asio::buffer(s.read_buffer.get() + s.read_end, kReadAhead - s.read_end),
                                   [keep = Keep(self)](boost::beast::error_code ec, std::size_t n) mutable {
                                       const auto self = keep.take();
                                       if (ec) self->read_error = ec;
                                       self->flowing = !ec && n > kFirstRead;
                                       self->read_end += n;
                                       end_fill(self);
                                   });
        }

        // What else the socket holds, without waiting; a failure is kept for
        // once the bytes before it are taken.
        static void read_more(State& s) {
            auto& socket = s.stream.socket();
            boost::beast::error_code ec;
            if (!socket.non_blocking()) socket.non_blocking(true, ec);
            if (ec) return;
            const std::size_t n =
                socket.read_some(boost::asio::buffer(s.read_buffer.get() + s.read_end, kReadAhead - s.read_end), ec);
            if (ec && ec != boost::asio::error::would_block) s.read_error = ec;
            if (ec) return;
            s.read_end += n;
            s.flowing = n > 0;
        }

        static void end_fill(const std::shared_ptr<State>& self) {
            self->filling = false;
            std::vector<FillHandler> waiters;
            waiters.swap(self->fill_waiters);
            for (auto& w : waiters) std::move(w)();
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
            boost::asio::post(self->stream.get_executor(),
                              [keep = Keep(self)]() mutable { gather(keep.take()); });
        }

        // Lets the executor take another turn while the buffer still grows.
        static void gather(const std::shared_ptr<State>& self) {
            if (self->pending.size() > self->seen && self->pending.size() < kGatherEnough &&
                ++self->turns < kGatherTurns && !self->waiting && !self->failed) {
                self->seen = self->pending.size();
                boost::asio::post(self->stream.get_executor(),
                                  [keep = Keep(self)]() mutable { gather(keep.take()); });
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
                                     [keep = Keep(self)](boost::beast::error_code ec, std::size_t) mutable {
                                         const auto self = keep.take();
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

        // The buffers go once nothing was gathered for kGatherTurns turns of
        // the executor: a stream that flows between short pauses keeps them
        // (freeing and growing them anew costs fresh pages each time).
        static void release_when_idle(const std::shared_ptr<State>& self) {
            if (self->scheduled) {
                self->releasing = false;  // flowing again; its next drain looks anew
                return;
            }
            if (++self->idle_turns < kGatherTurns) {
                boost::asio::post(self->stream.get_executor(),
                                  [keep = Keep(self)]() mutable { release_when_idle(keep.take()); });
                return;
            }
            self->releasing = false;
            if (self->pending.capacity() > kGatherKeep) std::string().swap(self->pending);
            if (self->sending.capacity() > kGatherKeep) std::string().swap(self->sending);
        }

        // Completes what waited for the buffer to go out.
        static void finish(const std::shared_ptr<State>& self) {
            if (!self->releasing && (self->pending.capacity() > kGatherKeep || self->sending.capacity() > kGatherKeep)) {
                self->releasing = true;
                self->idle_turns = 0;
                boost::asio::post(self->stream.get_executor(),
                                  [keep = Keep(self)]() mutable { release_when_idle(keep.take()); });
            }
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

// The two byte directions of one TCP connection carried over channel
// streams: a reading task moves what arrives on the connection into chunks
// for the client, a writing task writes the client's chunks to the
// connection. The connection is split into halves (two descriptors of one
// socket) so each task owns its own; releasing the writing half shuts the
// connection down for sending, and it closes once both halves are gone.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/base64.h"
#include "rpc/channel.h"
#include "util/error.h"

namespace wox::apis {

struct ReadHalf {
    boost::asio::ip::tcp::socket socket;
};

class WriteHalf {
public:
    explicit WriteHalf(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    WriteHalf(WriteHalf&&) noexcept = default;
    WriteHalf& operator=(WriteHalf&&) = delete;
    ~WriteHalf();  // shuts the connection down for sending

    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

struct Halves {
    ReadHalf read;
    WriteHalf write;
};

// Splits a connected socket; fails only when no descriptor is left.
util::Result<Halves> split_connection(boost::asio::ip::tcp::socket socket);

// A system error as the client reads it: "<description> (os error N)".
std::string system_text(const boost::system::error_code& error);

// How one kind of connection logs its byte directions: an accepted
// connection's tasks, or those of a connection made for the client.
struct ByteStreamLogs {
    const char* target;
    const char* read_error;        // format; null: the read direction ends quietly
    const char* send_error;        // format for a chunk the client's side no longer takes
    bool send_error_debug_form;    // that error shown in its debugging form
    const char* failure_element;   // format; null: a failure from the client ends quietly
    const char* write_error;       // format
    bool trace_chunks;             // "Receiving: {}" per chunk written
};

extern const ByteStreamLogs kAcceptedConnectionLogs;
extern const ByteStreamLogs kConnectedStreamLogs;

// Reads into one 8192-byte buffer and sends each read as a chunk of exactly
// the bytes read, until the peer finishes, a read fails or the client's side
// is gone. The client's stream then ends without a failure.
boost::asio::awaitable<void> run_socket_reader(const ByteStreamLogs& logs, ReadHalf half,
                                               rpc::Sender<rpc::Base64> output);

// Writes the chunks in order until the client ends its stream, sends a
// failure, or a write fails; then shuts the connection down for sending.
// A busy stream's chunks are gathered into large sends; when the stream
// pauses, everything received so far goes out at once.
boost::asio::awaitable<void> run_socket_writer(const ByteStreamLogs& logs, rpc::Receiver<rpc::Base64> input,
                                               WriteHalf half);

}  // namespace wox::apis

// The daemon's ends of a child's standard streams: an asynchronous writer for
// its input and readers for its output. Each owns its descriptor and closes it
// when dropped. A terminal master reports the end of output as EIO; the reader
// turns that into a plain end of output.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exec/error.h"

namespace wox::exec {

struct DescriptorStream;  // the descriptor and its asynchronous wrapper

class ChildInput {
public:
    ChildInput();
    // Takes ownership of fd.
    ChildInput(boost::asio::any_io_executor executor, int fd);
    ChildInput(ChildInput&&) noexcept;
    ChildInput& operator=(ChildInput&&) noexcept;
    ~ChildInput();

    // Writes all of data, in as many writes as it takes. A child that has
    // closed its input gives an error (EPIPE), never a SIGPIPE to the daemon.
    boost::asio::awaitable<Result<void>> write_all(std::span<const char> data);

    bool is_open() const noexcept;
    void close();

private:
    std::unique_ptr<DescriptorStream> stream_;
};

class ChildOutput {
public:
    ChildOutput() = default;
    // Takes ownership of fd; terminal: fd is a pseudo-terminal master.
    ChildOutput(boost::asio::any_io_executor executor, int fd, bool terminal);
    ChildOutput(ChildOutput&&) noexcept;
    ChildOutput& operator=(ChildOutput&&) noexcept;
    ~ChildOutput();

    // Reads what is there, up to buffer.size() bytes; 0 at the end of output.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buffer);

    bool is_open() const noexcept;
    void close();

    // Lets a pipe hold up to `size` bytes, so that a busy child's output is
    // taken in fewer, larger reads; a refusal (a terminal, or the user's
    // pipe quota) changes nothing.
    void enlarge_pipe(std::size_t size);

    // Shared with the terminal's resizer, which must never act on the
    // descriptor once it is closed.
    std::weak_ptr<DescriptorStream> observe() const noexcept { return stream_; }

private:
    std::shared_ptr<DescriptorStream> stream_;
    bool terminal_ = false;
};

}  // namespace wox::exec

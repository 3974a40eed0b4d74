#include "exec/child_streams.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/descriptor_stream.h"

namespace asio = boost::asio;

namespace wox::exec {
namespace {

// write(2) on a pipe whose reader is gone raises SIGPIPE in the writing
// thread. Block it around the write and drop the one we caused, so the
// daemon sees EPIPE whatever its own disposition of SIGPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return n;
}

void close_stream(DescriptorStream& stream) {
    std::lock_guard lock(stream.close_mutex);
    boost::system::error_code ignored;
    stream.descriptor.close(ignored);
}

}  // namespace

ChildInput::ChildInput(asio::any_io_executor executor, int fd)
    : stream_(std::make_unique<DescriptorStream>(std::move(executor), fd)) {
    boost::system::error_code ignored;
    stream_->descriptor.non_blocking(true, ignored);
}
ChildInput::ChildInput() = default;
ChildInput::ChildInput(ChildInput&&) noexcept = default;
ChildInput& ChildInput::operator=(ChildInput&&) noexcept = default;
ChildInput::~ChildInput() = default;

bool ChildInput::is_open() const noexcept { return stream_ && stream_->descriptor.is_open(); }

void ChildInput::close() {
    if (stream_) close_stream(*stream_);
}

asio::awaitable<Result<void>> ChildInput::write_all(std::span<const char> data) {
    if (!is_open()) co_return Error::sys(EBADF);
    auto& descriptor = stream_->descriptor;
    while (!data.empty()) {
        ssize_t n = write_without_sigpipe(descriptor.native_handle(), data.data(), data.size());
        if (n >= 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::sys(errno);
        auto [ec] = co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error::sys(ec.value());
    }
    co_return Result<void>{};
}

ChildOutput::ChildOutput(asio::any_io_executor executor, int fd, bool terminal)
    : stream_(std::make_shared<DescriptorStream>(std::move(executor), fd)), terminal_(terminal) {}
ChildOutput::ChildOutput(ChildOutput&&) noexcept = default;
ChildOutput& ChildOutput::operator=(ChildOutput&&) noexcept = default;
ChildOutput::~ChildOutput() {
    if (stream_) close_stream(*stream_);
}

bool ChildOutput::is_open() const noexcept { return stream_ && stream_->descriptor.is_open(); }

void ChildOutput::close() {
    if (stream_) close_stream(*stream_);
}

void ChildOutput::enlarge_pipe(std::size_t size) {
    if (terminal_ || !is_open()) return;
    (void)::fcntl(stream_->descriptor.native_handle(), F_SETPIPE_SZ, static_cast<int>(size));
}

asio::awaitable<Result<std::size_t>> ChildOutput::read(std::span<char> buffer) {
    if (!is_open()) co_return Error::sys(EBADF);
    auto [ec, n] = co_await stream_->descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                                asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return std::size_t{0};
    // Once every slave descriptor is closed the master reads EIO: the end.
    if (terminal_ && ec.value() == EIO && ec.category() == boost::system::system_category())
        co_return std::size_t{0};
    co_return Error::sys(ec.value());
}

}  // namespace wox::exec

// The descriptor behind a child stream end, for the process layer's own files.
// Kept apart so that only they include the asynchronous descriptor type.
#pragma once

#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace wox::exec {

struct DescriptorStream {
    DescriptorStream(boost::asio::any_io_executor executor, int fd) : descriptor(std::move(executor), fd) {}

    boost::asio::posix::stream_descriptor descriptor;
    // Guards the descriptor's release against a resize on another thread.
    std::mutex close_mutex;
};

}  // namespace wox::exec

#include "apis/chunk_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace wox::apis {
namespace {

rpc::Base64 chunk_of(const std::string& text) {
    return rpc::Base64::copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                              text.size()));
}

// Sends the batch from `offset` on with gathered calls, as the TCP writer does.
std::string sent_through_socket(const ChunkBatch& batch, std::size_t offset) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    for (std::size_t at = offset; at < batch.bytes;) {
        auto iov = batch.iovecs_from(at);
        msghdr message{};
        message.msg_iov = iov.data();
        message.msg_iovlen = iov.size();
        const ssize_t n = ::sendmsg(fds[0], &message, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "sendmsg: " << errno;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    reader.join();
    ::close(fds[1]);
    return got;
}

// Many small chunks (more than one call takes) and a few large ones, sent
// from the start and from inside a chunk: every byte once, in order.
TEST(ChunkBatch, GatheredSendsCarryEveryByteInOrder) {
    struct Case {
        const char* name;
        int count;
        int size_mod;
    };
    for (const Case& c : {Case{"small", 5000, 7}, Case{"large", 40, 20000}}) {
        ChunkBatch batch;
        std::string all;
        for (int i = 0; i < c.count; ++i) {
            std::string piece(1 + (i * 13) % c.size_mod, static_cast<char>('a' + i % 26));
            all += piece;
            batch.add(chunk_of(piece));
        }
        ASSERT_EQ(batch.bytes, all.size()) << c.name;
        for (std::size_t offset : {std::size_t{0}, std::size_t{3}, all.size() / 2, all.size() - 1}) {
            EXPECT_TRUE(sent_through_socket(batch, offset) == all.substr(offset)) << c.name << " from " << offset;
        }
    }
}

}  // namespace
}  // namespace wox::apis

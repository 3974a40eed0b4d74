// The TCP service over a real WebSocket connection: accepted connections
// handed to the client as pairs of byte streams, connections made for the
// client, half-closes both ways, the end of a listening port with its
// stream, and the texts of failed calls.
#include <sys/resource.h>

#include "apis/tests/watch_tcp_e2e_support.h"

namespace wox::apis::testing {
namespace {

class TcpSocketApiEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::cerr << line << "\n";
    }

    // An accept call; its port.
    std::uint16_t accept(const std::string& connections) {
        Json answer = client.call(kTcpSocketApiName, "accept", {{"connections", connections}});
        EXPECT_TRUE(answer.is_number_unsigned()) << answer.dump();
        if (!answer.is_number_unsigned()) return 0;
        auto port = answer.get<std::uint32_t>();
        EXPECT_GE(port, 1u);
        EXPECT_LE(port, 65535u);
        return static_cast<std::uint16_t>(port);
    }

    // The next Socket handed over on `connections`: its receiver and sender
    // stream identifiers; the receiver gets credit.
    std::pair<std::string, std::string> next_socket(const std::string& connections) {
        auto socket = client.item(connections);
        EXPECT_TRUE(socket);
        if (!socket) return {};
        EXPECT_EQ(socket->size(), 2u) << socket->dump();
        std::string receiver = (*socket)["receiver"].get<std::string>();
        std::string sender = (*socket)["sender"].get<std::string>();
        client.grant(receiver, 100);
        return {receiver, sender};
    }

    static RawSocket connected(std::uint16_t port) {
        auto outcome = RawSocket::connect_to(port);
        EXPECT_EQ(outcome.index(), 0u) << "connect failed with errno " << (outcome.index() ? std::get<1>(outcome) : 0);
        if (outcome.index() != 0) return RawSocket(-1);
        return std::move(std::get<0>(outcome));
    }

    LogCapture logs;
    ServiceServer server;
    Client client{server.port()};

    // Sends the pieces from the client to a peer that reads only once all are
    // sent; every byte arrives in order, the last ones while the client's stream
    // is still open. `within_credit` waits for the daemon's credit as a front end
    // does (the daemon closes the stream of a client that overruns it).
    void chunks_arrive_in_order(const std::vector<std::string>& pieces, bool within_credit) {
        const std::uint16_t port = accept("conns");
        client.grant("conns", 1);
        RawSocket peer = connected(port);
        auto [receiver, sender] = next_socket("conns");
        std::string sent;
        std::uint64_t credit = 0;
        for (const auto& piece : pieces) {
            while (within_credit && credit == 0)
                credit += client.expect("stream_next", sender)["count"].get<std::uint64_t>();
            if (within_credit) --credit;
            client.put(sender, piece);
            sent += piece;
        }
        const std::string got = peer.read(sent.size());
        ASSERT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        client.close(sender);
        EXPECT_TRUE(peer.at_end());
    }
};

TEST_F(TcpSocketApiEndToEnd, AcceptedConnectionCarriesBytesBothWaysAndHalfCloses) {
    const std::uint16_t port = accept("conns");
    client.grant("conns", 10);
    RawSocket peer = connected(port);
    auto [receiver, sender] = next_socket("conns");

    peer.write("hello from the peer");
    EXPECT_EQ(client.bytes(receiver, 19), "hello from the peer");
    client.put(sender, "hello from the client");
    EXPECT_EQ(peer.read(21), "hello from the client");

    // The peer finishes sending: the client's stream ends without a failure,
    // and the client can still send.
    peer.shutdown_write();
    Json closed;
    EXPECT_FALSE(client.item(receiver, &closed));
    EXPECT_TRUE(closed.value("error", Json()).is_null()) << closed.dump();
    client.put(sender, "");  // a chunk of nothing writes nothing
    client.put(sender, "still here");
    EXPECT_EQ(peer.read(10), "still here");
    // The client ends its stream: the peer sees the end of its input.
    client.close(sender);
    EXPECT_TRUE(peer.at_end());

    EXPECT_TRUE(logs.contains("trace apis::tcp_socket_api: Creating a tcp socket"));
    EXPECT_TRUE(logs.contains("trace apis::tcp_socket_api: new tcp socket connection created"));
}

TEST_F(TcpSocketApiEndToEnd, BigTransferKeepsEveryByteInOrder) {
    const std::uint16_t port = accept("conns");
    client.grant("conns", 1);
    RawSocket peer = connected(port);
    auto [receiver, sender] = next_socket("conns");
    client.grant(receiver, 100000);
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ",";
    std::thread writer([&] {
        peer.write(data);
        peer.shutdown_write();
    });
    bool closed = false;
    EXPECT_EQ(client.bytes(receiver, data.size() + 1, &closed), data);
    EXPECT_TRUE(closed);
    writer.join();
}

// Chunks written back to back may be held by the kernel for the next one;
// the last of a burst (here an empty chunk follows it) must still go out
// while the client's stream stays open.
TEST_F(TcpSocketApiEndToEnd, ABurstOfChunksArrivesWholeWhileTheStreamStaysOpen) {
    const std::uint16_t port = accept("conns");
    client.grant("conns", 1);
    RawSocket peer = connected(port);
    auto [receiver, sender] = next_socket("conns");
    for (int burst = 0; burst < 3; ++burst) {
        std::string sent;
        for (int i = 0; i < 20; ++i) {
            const std::string piece(1000 + 500 * i, static_cast<char>('a' + (i + burst) % 26));
            client.put(sender, piece);
            sent += piece;
        }
        if (burst == 1) client.put(sender, "");
        EXPECT_EQ(peer.read(sent.size()), sent) << "burst " << burst;
    }
    client.close(sender);
    EXPECT_TRUE(peer.at_end());
}

// More than the writer gathers for one send, faster than the peer reads (so
// the socket fills), with an empty chunk among them.
TEST_F(TcpSocketApiEndToEnd, ClientChunksBeyondOneSendArriveInOrderAtASlowPeer) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 900; ++i) {
        std::string piece(i % 7 == 0 ? 100 : 8192, '\0');
        for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>('a' + (i * 31 + j) % 26);
        if (i == 450) pieces.emplace_back();
        pieces.push_back(std::move(piece));
    }
    chunks_arrive_in_order(pieces, false);
}

// Small chunks in a burst: more of them than one send call takes at once.
TEST_F(TcpSocketApiEndToEnd, ABurstOfSmallChunksArrivesWhole) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 5000; ++i) pieces.emplace_back(1 + i % 64, static_cast<char>('a' + i % 26));
    chunks_arrive_in_order(pieces, true);
}

TEST_F(TcpSocketApiEndToEnd, FailureFromTheClientShutsTheConnectionDownForSending) {
    const std::uint16_t port = accept("conns");
    client.grant("conns", 1);
    RawSocket peer = connected(port);
    auto [receiver, sender] = next_socket("conns");
    client.close(sender, "gave up");
    EXPECT_TRUE(peer.at_end());
    // The other direction goes on.
    peer.write("late");
    EXPECT_EQ(client.bytes(receiver, 4), "late");
    // Accepted connections log under their own target.
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : logs.lines())
            if (line.starts_with("error apis::unix_socket_api: spawn_socket_writer: ") &&
                line.find("gave up") != std::string::npos)
                return true;
        return false;
    }));
}

TEST_F(TcpSocketApiEndToEnd, EndingTheConnectionsStreamClosesOnlyItsPort) {
    const std::uint16_t first = accept("first");
    const std::uint16_t second = accept("second");
    EXPECT_NE(first, second);
    client.grant("first", 10);
    client.grant("second", 10);
    RawSocket early = connected(first);
    auto [receiver, sender] = next_socket("first");

    client.close("first");
    EXPECT_TRUE(eventually([&] {
        auto outcome = RawSocket::connect_to(first);
        return outcome.index() == 1 && std::get<1>(outcome) == ECONNREFUSED;
    }));
    // The connection handed over earlier goes on, and so does the other port.
    early.write("ping");
    EXPECT_EQ(client.bytes(receiver, 4), "ping");
    client.put(sender, "pong");
    EXPECT_EQ(early.read(4), "pong");
    RawSocket other = connected(second);
    auto [other_receiver, other_sender] = next_socket("second");
    other.write("x");
    EXPECT_EQ(client.bytes(other_receiver, 1), "x");
}

TEST_F(TcpSocketApiEndToEnd, OneSocketWaitsForCreditAtATime) {
    const std::uint16_t port = accept("conns");
    RawSocket one = connected(port);
    RawSocket two = connected(port);
    client.grant("conns", 1);
    auto [r1, s1] = next_socket("conns");
    client.grant("conns", 1);
    auto [r2, s2] = next_socket("conns");
    EXPECT_NE(r1, r2);
    one.write("1");
    two.write("2");
    EXPECT_EQ(client.bytes(r1, 1), "1");
    EXPECT_EQ(client.bytes(r2, 1), "2");
}

// Out of descriptors, a pending connection stays in the backlog and the
// listener stays ready: the loop must wait before trying again, and hand the
// connection over once descriptors are free.
TEST_F(TcpSocketApiEndToEnd, AcceptingOutOfDescriptorsPausesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens descriptors of its own (its memory checks
    // use a pipe) and misreports once the process has none left.
    GTEST_SKIP() << "the process's descriptor limit is too tight for the sanitizer runtime";
#endif
    const std::uint16_t port = accept("conns");
    client.grant("conns", 10);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    RawSocket peer(fd);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // No descriptor below the lowest free one is left.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in addr = RawSocket::loopback(port);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool paused = eventually([&] {
        return logs.contains("warning apis::tcp_socket_api: Failed to accept connection: Too many open files (os error 24)") &&
               logs.contains("debug apis::tcp_socket_api: Out of descriptors: accepting again in 100ms");
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(paused);
    auto [receiver, sender] = next_socket("conns");
    peer.write("through");
    EXPECT_EQ(client.bytes(receiver, 7), "through");
}

TEST_F(TcpSocketApiEndToEnd, ConnectJoinsTheClientsStreamsToAPort) {
    RawListener listener;
    Json answer = client.call(kTcpSocketApiName, "connect", {{"port", listener.port()}, {"input", "in"}, {"output", "out"}});
    ASSERT_EQ(answer, Json::object());
    RawSocket peer = listener.accept();
    ASSERT_GE(peer.fd(), 0);
    client.grant("out", 100);

    peer.write("from the peer");
    EXPECT_EQ(client.bytes("out", 13), "from the peer");
    client.put("in", "from the client");
    client.put("in", "");
    client.put("in", "!");
    EXPECT_EQ(peer.read(16), "from the client!");
    client.close("in");
    EXPECT_TRUE(peer.at_end());
    peer.write("after");
    EXPECT_EQ(client.bytes("out", 5), "after");
    peer.shutdown_write();
    Json closed;
    EXPECT_FALSE(client.item("out", &closed));
    EXPECT_TRUE(closed.value("error", Json()).is_null()) << closed.dump();

    EXPECT_TRUE(logs.contains("trace apis::tcp_socket_api: Receiving: Base64(\"ZnJvbSB0aGUgY2xpZW50\")"));
    EXPECT_EQ(logs.count_containing("trace apis::tcp_socket_api: Connected to 127.0.0.1:" +
                                    std::to_string(listener.port())),
              1u);
}

TEST_F(TcpSocketApiEndToEnd, CallFailures) {
    struct Case {
        const char* method;
        Json args;
        std::string failure;
    };
    const Case cases[] = {
        {"connect", {{"port", closed_port()}, {"input", "i1"}, {"output", "o1"}}, "Connection refused (os error 111)"},
        {"connect", {{"port", 70000}, {"input", "i2"}, {"output", "o2"}}, "out of range integral type conversion attempted"},
        {"connect", {{"port", -1}, {"input", "i3"}, {"output", "o3"}}, "out of range integral type conversion attempted"},
        {"connect", {{"port", 2147483648LL}, {"input", "i4"}, {"output", "o4"}},
         "invalid value: integer `2147483648`, expected i32"},
        {"connect", {{"input", "i5"}, {"output", "o5"}}, "invalid type: null, expected i32"},
        {"accept", Json::object(), "invalid type: null, expected a string"},
        {"Accept", {{"connections", "c1"}}, "Service orchard.api.TCPSocketApi has not method Accept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(client.call(kTcpSocketApiName, c.method, c.args), (Json{{"failure", c.failure}}));
    }
    // A refused connection delivers nothing on the client's output stream.
    EXPECT_FALSE(client.kept_data("o1"));
}

}  // namespace
}  // namespace wox::apis::testing

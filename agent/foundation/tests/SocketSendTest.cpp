// Socket sending: every byte arrives in order through a socket that fills
// up or whose sender is hit by signals; failures end the send, are logged
// and answered with false, and a closed peer never raises SIGPIPE. Also the
// fixed English error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "TransferSupport.h"
#include "foundation/ErrorMessages.h"
#include "foundation/SocketSend.h"

namespace {

std::string str(const XStringImpl<char>& s) { return std::string(s.text, s.length); }

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
  return data;
}

TEST(SocketSendTest, NothingToSendIsSuccessWithoutTouchingTheSocket) {
  std::string log = kpxtest::logAppendedBy([] {
    EXPECT_TRUE(x_send(-1, "x", 0));
    EXPECT_TRUE(x_send(-1, "x", -3));
  });
  EXPECT_EQ(log, "");
}

TEST(SocketSendTest, FailuresEndTheSendAndAreLogged) {
  // The default action of SIGPIPE would end this test program.
  signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* name;
    int (*makeDescriptor)(int* toClose);
    const char* logged;
  };
  const Case cases[] = {
      {"closed peer",
       [](int* toClose) {
         int fds[2];
         socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
         close(fds[1]);
         *toClose = fds[0];
         return fds[0];
       },
       "error: send failed: Broken pipe"},
      {"not a socket",
       [](int* toClose) {
         int fds[2];
         (void)pipe(fds);
         close(fds[0]);
         *toClose = fds[1];
         return fds[1];
       },
       "error: send failed: Socket operation on non-socket"},
      {"no descriptor",
       [](int* toClose) {
         *toClose = -1;
         return -1;
       },
       "error: send failed: Bad file descriptor"},
  };
  std::string data = pattern(100000);
  for (const Case& c : cases) {
    int toClose = -1;
    int fd = c.makeDescriptor(&toClose);
    bool sent = true;
    std::string log = kpxtest::logAppendedBy([&] { sent = x_send(fd, data.data(), static_cast<int>(data.size())); });
    EXPECT_FALSE(sent) << c.name;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    if (toClose != -1) close(toClose);
  }
}

TEST(SocketSendTest, GivesUpAfterFiveAttemptsWithoutProgress) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  // Nobody reads: the socket fills and stays full.
  std::string data = pattern(8 << 20);
  bool sent = true;
  std::string log =
      kpxtest::logAppendedBy([&] { sent = x_send(fds[0], data.data(), static_cast<int>(data.size()), 20); });
  EXPECT_FALSE(sent);
  EXPECT_NE(log.find("error: send failed; send attempts: 5"), std::string::npos) << log;
  close(fds[0]);
  close(fds[1]);
}

// A non-blocking socket that fills faster than its reader empties it: the
// sender waits for room instead of giving up after a few quick retries.
TEST(SocketSendTest, WaitsForRoomInAFullSocket) {
  kpxtest::SocketPair pair;
  ASSERT_EQ(fcntl(pair.near(), F_SETFL, O_NONBLOCK), 0);
  std::string data = pattern(16 << 20);
  EXPECT_TRUE(x_send(pair.near(), data.data(), static_cast<int>(data.size())));
  const std::string& received = pair.received();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

std::atomic<int> ourSignalsSeen{0};
void countSignal(int) { ourSignalsSeen++; }

// The agent's profiling signal interrupts blocking calls (no SA_RESTART);
// an interrupted send is tried again, not reported as a failure.
TEST(SocketSendTest, InterruptedSendsAreRetried) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  ourSignalsSeen = 0;

  kpxtest::SocketPair pair;
  std::string data = pattern(32 << 20);
  std::atomic<bool> done{false};
  bool sent = false;
  std::thread sender([&] {
    sent = x_send(pair.near(), data.data(), static_cast<int>(data.size()));
    done = true;
  });
  pthread_t target = sender.native_handle();
  while (!done) {
    pthread_kill(target, SIGUSR1);
    sched_yield();
  }
  sender.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(sent);
  EXPECT_GT(ourSignalsSeen.load(), 0);
  const std::string& received = pair.received();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(ErrorMessagesTest, FixedEnglishTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "Operation not permitted"},
      {2, "No such file or directory"},
      {4, "Interrupted function"},
      {5, "I/O error"},
      {11, "Resource temporarily unavailable"},
      {14, "Bad address"},
      {16, "Device or resource busy"},
      {25, "Inappropriate I/O control operation"},
      {27, "File too large"},
      {29, "Invalid seek"},
      {32, "Broken pipe"},
      {38, "Function not supported"},
      {39, "Directory not empty"},
      {0, ""},
      {15, ""},
      {26, ""},
      {40, ""},
      {104, ""},
      {-1, ""},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(str(getEnglishErrorMessage(error)), text) << error;
}

TEST(ErrorMessagesTest, SocketErrorTextFallsBackToTheCLibrary) {
  EXPECT_EQ(str(getLastSocketErrorText(4)), "Interrupted function");
  EXPECT_EQ(str(getLastSocketErrorText(104)), strerror(104));
  EXPECT_EQ(str(getLastSocketErrorText(111)), strerror(111));
}

}  // namespace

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
#include <fstream>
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

// Work done while the socket is full: every byte still arrives in order,
// on blocking and non-blocking sockets, the work is asked for only while
// there is some, and without work left the sender waits as x_send does.
TEST(SocketSendTest, WorkMeanwhileLeavesTheBytesWhole) {
  struct Work {
    int left;
    int calls = 0;
    static bool step(void* self) {
      Work* work = static_cast<Work*>(self);
      work->calls++;
      if (work->left == 0) return false;
      work->left--;
      return true;
    }
  };
  const std::string data = pattern(12 << 20);
  for (bool nonBlocking : {false, true}) {
    for (int units : {0, 3, 1000000}) {
      kpxtest::SocketPair pair;
      if (nonBlocking) {
        ASSERT_EQ(fcntl(pair.near(), F_SETFL, O_NONBLOCK), 0);
      }
      Work work{units};
      std::string log = kpxtest::logAppendedBy([&] {
        EXPECT_TRUE(x_sendMeanwhile(pair.near(), data.data(), static_cast<int>(data.size()), Work::step, &work));
      });
      EXPECT_EQ(log, "");
      const std::string& received = pair.received();
      EXPECT_EQ(received.size(), data.size()) << nonBlocking << " " << units;
      EXPECT_TRUE(received == data) << nonBlocking << " " << units;
      // Once it answered that there was none, the work is not asked again.
      EXPECT_LE(work.calls, units - work.left + 1) << nonBlocking << " " << units;
      if (units <= 3) {
        EXPECT_EQ(work.left, 0) << nonBlocking;
      }
    }
  }
  // A closed peer fails as x_send does, and so does a full socket no one
  // empties once the work is done.
  signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  Work none{0};
  std::string log = kpxtest::logAppendedBy(
      [&] { EXPECT_FALSE(x_sendMeanwhile(fds[0], data.data(), static_cast<int>(data.size()), Work::step, &none)); });
  EXPECT_NE(log.find("error: send failed: Broken pipe"), std::string::npos) << log;
  close(fds[0]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  Work some{2};
  log = kpxtest::logAppendedBy([&] {
    EXPECT_FALSE(x_sendMeanwhile(fds[0], data.data(), static_cast<int>(data.size()), Work::step, &some, 20));
  });
  EXPECT_EQ(some.left, 0);
  EXPECT_NE(log.find("error: send failed; send attempts: 5"), std::string::npos) << log;
  close(fds[0]);
  close(fds[1]);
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

// A private file holding `data`; its descriptor, read from the start.
int fileWith(const std::string& data) {
  char path[] = "/tmp/kpxsendfileXXXXXX";
  int fd = mkstemp(path);
  EXPECT_NE(fd, -1);
  unlink(path);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  return fd;
}

// The file's bytes from the offset arrive whole and in order, through a
// socket that fills up (blocking or not) and a sender hit by signals.
TEST(SocketSendTest, FileSendsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    bool nonBlocking;
    long offset;
    bool interrupted;
  };
  const Case cases[] = {
      {"blocking", false, 0, false},
      {"non-blocking", true, 0, false},
      {"from an offset", false, 12345, false},
      {"interrupted", false, 0, true},
  };
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const std::string data = pattern(12 << 20);
  for (const Case& c : cases) {
    int fd = fileWith(data);
    kpxtest::SocketPair pair;
    if (c.nonBlocking) {
      ASSERT_EQ(fcntl(pair.near(), F_SETFL, O_NONBLOCK), 0);
    }
    ourSignalsSeen = 0;
    std::atomic<bool> done{false};
    int result = -5;
    long sent = -1;
    std::string log = kpxtest::logAppendedBy([&] {
      std::thread sender([&] {
        result = x_sendFile(pair.near(), fd, c.offset, static_cast<long>(data.size()) - c.offset, &sent);
        done = true;
      });
      while (c.interrupted && !done) {
        pthread_kill(sender.native_handle(), SIGUSR1);
        sched_yield();
      }
      sender.join();
    });
    close(fd);
    EXPECT_EQ(result, 1) << c.name;
    EXPECT_EQ(sent, static_cast<long>(data.size()) - c.offset) << c.name;
    EXPECT_EQ(log, "") << c.name;
    if (c.interrupted) {
      EXPECT_GT(ourSignalsSeen.load(), 0);
    }
    const std::string& received = pair.received();
    EXPECT_EQ(received.size(), data.size() - static_cast<size_t>(c.offset)) << c.name;
    EXPECT_TRUE(received == data.substr(static_cast<size_t>(c.offset))) << c.name;
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// A closed peer fails without SIGPIPE (its default action would end this
// program) and leaves none pending; a source sendfile cannot read is
// answered with -1 before anything is sent or logged, so the caller can
// send another way.
TEST(SocketSendTest, FileSendFailures) {
  signal(SIGPIPE, SIG_DFL);
  const std::string data = pattern(1 << 20);
  struct Case {
    const char* name;
    bool closedPeer;
    bool pipeSource;
    long length;  // asked for; the file holds 1 MiB
    int result;
    const char* logged;
  };
  const Case cases[] = {
      {"closed peer", true, false, 1 << 20, 0, "error: send failed: Broken pipe"},
      {"source is a pipe", false, true, 1 << 20, -1, ""},
      {"file shorter than asked", false, false, 2 << 20, 0, "error: send failed: the file ended early"},
  };
  for (const Case& c : cases) {
    int source;
    int pipeFds[2] = {-1, -1};
    if (c.pipeSource) {
      ASSERT_EQ(pipe(pipeFds), 0);
      ASSERT_EQ(write(pipeFds[1], "abc", 3), 3);
      source = pipeFds[0];
    } else {
      source = fileWith(data);
    }
    kpxtest::SocketPair pair;
    int fds[2] = {-1, -1};
    int target = pair.near();
    if (c.closedPeer) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      close(fds[1]);
      target = fds[0];
    }
    int result = -5;
    long sent = -1;
    std::string log = kpxtest::logAppendedBy([&] { result = x_sendFile(target, source, 0, c.length, &sent); });
    EXPECT_EQ(result, c.result) << c.name;
    if (*c.logged == 0) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << c.name;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << c.name;
    if (c.pipeSource) {
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(pair.received(), "");
      close(pipeFds[1]);
    }
    if (c.closedPeer) close(fds[0]);
    close(source);
  }
}

// A local stream socket gets the asked send buffer (as far as the system
// allows) while the object lives and its old one back afterwards; a socket
// that has it already, and every other kind of descriptor, keep theirs.
TEST(LocalSendBufferTest, OnlyLocalStreamSocketsGrowAndOnlyForAWhile) {
  int maximum = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> maximum;
  const int bytes = 1 << 20;
  if (maximum < bytes / 2) GTEST_SKIP() << "the system allows send buffers of " << maximum << " bytes only";
  const int beyond = maximum < (1 << 29) ? maximum * 4 : 1 << 30;
  struct Case {
    const char* name;
    int domain;  // 0: a pipe
    int type;
    int before;  // given to SO_SNDBUF first; 0: left at the system's default
    int asked;
    int during;  // the buffer while the object lives; 0: unchanged
  };
  const Case cases[] = {
      {"local stream", AF_UNIX, SOCK_STREAM, 0, bytes, bytes},
      {"local stream, small buffer", AF_UNIX, SOCK_STREAM, 4096, bytes, bytes},
      {"local stream, buffer large already", AF_UNIX, SOCK_STREAM, bytes, bytes, 0},
      {"local stream, more than the system allows", AF_UNIX, SOCK_STREAM, 0, beyond, maximum * 2},
      {"local stream, nothing asked", AF_UNIX, SOCK_STREAM, 0, 0, 0},
      {"local datagrams", AF_UNIX, SOCK_DGRAM, 0, bytes, 0},
      {"tcp", AF_INET, SOCK_STREAM, 0, bytes, 0},
      {"pipe", 0, 0, 0, bytes, 0},
  };
  for (const Case& c : cases) {
    int fds[2] = {-1, -1};
    if (c.domain == AF_UNIX) {
      ASSERT_EQ(socketpair(AF_UNIX, c.type, 0, fds), 0) << c.name;
    } else if (c.domain == AF_INET) {
      fds[0] = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_NE(fds[0], -1);
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    if (c.before > 0) {
      ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &c.before, sizeof(c.before)), 0);
    }
    const bool localStream = c.domain == AF_UNIX && c.type == SOCK_STREAM;
    const int old = c.domain == 0 ? -1 : kpxtest::sendBufferOf(fds[0]);
    if (c.during != 0 && old >= c.during) {
      ADD_FAILURE() << c.name << ": the buffer is large already";
      continue;
    }
    {
      LocalSendBuffer room(fds[0], c.asked);
      if (c.during != 0) {
        EXPECT_EQ(kpxtest::sendBufferOf(fds[0]), c.during) << c.name;
      } else if (c.domain != 0) {
        EXPECT_EQ(kpxtest::sendBufferOf(fds[0]), old) << c.name;
      }
      EXPECT_EQ(room.size(), localStream && c.asked > 0 ? kpxtest::sendBufferOf(fds[0]) : 0) << c.name;
    }
    if (c.domain != 0) {
      EXPECT_EQ(kpxtest::sendBufferOf(fds[0]), old) << c.name;
    }
    for (int fd : fds) {
      if (fd != -1) close(fd);
    }
  }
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

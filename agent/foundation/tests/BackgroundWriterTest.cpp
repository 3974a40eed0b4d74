// The writers' own thread: what has not begun can be taken back, in order,
// a released thread finishes its closings alone, and bytes queued behind a
// failed write are dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ThreadWaits.h"
#include "foundation/BackgroundWriter.h"

namespace {

// Reads the pipe until its writing end is closed, at most 5 seconds.
std::string readToEnd(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) return bytes + "<timeout>";
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

// The first item fills the pipe and waits for its reader: the two behind it
// have not begun when they are taken back, and only the first one's bytes
// are ever written.
TEST(BackgroundWriterTest, TakeBackLeavesWhatHasNotBegun) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string first(256 * 1024, 'a');
  const std::string second = "second";
  const std::string third = "third";
  BackgroundWriter* writer = BackgroundWriter::start(4);
  ASSERT_NE(writer, nullptr);
  auto data = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  writer->handOn(data(first), static_cast<long>(first.size()), fds[1], 0);
  writer->handOn(data(second), static_cast<long>(second.size()), fds[1], static_cast<long>(first.size()));
  writer->handOn(data(third), static_cast<long>(third.size()), fds[1]);
  // The first write is under way once the pipe has bytes.
  pollfd entry = {fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 5000), 1);
  std::string received;
  // The pipe is read only once this thread waits inside takeBack: the
  // first write cannot end before nothing new may begin.
  const pid_t self = kpxtest::currentThreadId();
  std::thread reader([&] {
    EXPECT_TRUE(kpxtest::threadBlocksOnAFutex(self));
    received = readToEnd(fds[0]);
  });
  BackgroundWriter::Bytes items[BackgroundWriter::MAX_CAPACITY] = {};
  XStringImpl<char> errorText;
  int count = writer->takeBack(items, &errorText);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(items[0].data, data(second));
  EXPECT_EQ(items[0].length, static_cast<long>(second.size()));
  EXPECT_EQ(items[1].data, data(third));
  EXPECT_EQ(items[1].length, static_cast<long>(third.size()));
  EXPECT_EQ(errorText.length, 0);
  // Nothing is left to wait for.
  writer->waitWritten(1L << 40);
  writer->waitFor(data(second), static_cast<long>(second.size()));
  delete writer;
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(received == first) << received.size();
}

// A released writer closes what it was handed on its own, after its caller
// has let go of it.
TEST(BackgroundWriterTest, ReleasedWriterClosesAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  BackgroundWriter* writer = BackgroundWriter::start(2);
  ASSERT_NE(writer, nullptr);
  const unsigned char bytes[] = {'o', 'k'};
  writer->handOn(bytes, 2, fds[1]);
  writer->handOnClose(fds[1]);
  writer->release();
  EXPECT_EQ(readToEnd(fds[0]), "ok");
  close(fds[0]);
}

// Once a write has failed, the bytes behind it would land after a hole:
// they are not written, until the failure has been collected.
TEST(BackgroundWriterTest, BytesBehindAFailedWriteAreDropped) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  BackgroundWriter* writer = BackgroundWriter::start(4);
  ASSERT_NE(writer, nullptr);
  const unsigned char failing[] = {'x'};
  const unsigned char behind[] = {'b', 'e', 'h', 'i', 'n', 'd'};
  const unsigned char later[] = {'l', 'a', 't', 'e', 'r'};
  writer->handOn(failing, 1, full, 0);
  writer->handOn(behind, 6, fds[1], 1);
  writer->waitWritten(7);
  EXPECT_TRUE(writer->failed());
  XStringImpl<char> errorText;
  writer->waitIdle(&errorText);
  EXPECT_STREQ(errorText.text, "No space left on device");
  EXPECT_FALSE(writer->failed());
  // Collected: a new start is written again.
  writer->handOn(later, 5, fds[1]);
  writer->handOnClose(fds[1]);
  delete writer;
  EXPECT_EQ(readToEnd(fds[0]), "later");
  close(fds[0]);
  close(full);
}

// Blocks reserved ahead of the items change neither the file's size nor its
// bytes; a descriptor that cannot reserve (a pipe) is written all the same.
TEST(BackgroundWriterTest, ReservingAheadKeepsSizeAndBytes) {
  const long step = 1 << 20;
  std::string expected;
  for (int i = 0; i < 5; i++) expected += std::string(100003, static_cast<char>('a' + i));
  for (bool toFile : {true, false}) {
    int fds[2] = {-1, -1};
    if (toFile) {
      char path[] = "/tmp/kpxreserveXXXXXX";
      fds[1] = mkstemp(path);
      ASSERT_NE(fds[1], -1);
      unlink(path);
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    std::string received;
    std::thread reader([&] {
      if (!toFile) received = readToEnd(fds[0]);
    });
    BackgroundWriter* writer = BackgroundWriter::start(4, step);
    ASSERT_NE(writer, nullptr);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(expected.data());
    // The last item's offset is not known: nothing is reserved for it.
    for (long at = 0; at < static_cast<long>(expected.size()); at += 100003) {
      bool last = at + 100003 == static_cast<long>(expected.size());
      writer->handOn(data + at, 100003, fds[1], last ? -1 : at);
    }
    XStringImpl<char> errorText;
    writer->waitIdle(&errorText);
    EXPECT_EQ(errorText.length, 0) << toFile;
    delete writer;
    if (toFile) {
      struct stat info;
      ASSERT_EQ(fstat(fds[1], &info), 0);
      EXPECT_EQ(info.st_size, static_cast<off_t>(expected.size()));
      std::string bytes(expected.size(), '\0');
      EXPECT_EQ(pread(fds[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      EXPECT_TRUE(bytes == expected);
      close(fds[1]);
    } else {
      close(fds[1]);
      reader.join();
      close(fds[0]);
      EXPECT_TRUE(received == expected) << received.size();
    }
    if (reader.joinable()) reader.join();
  }
}

}  // namespace

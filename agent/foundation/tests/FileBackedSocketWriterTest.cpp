// The transfer writer: small transfers go straight to the socket, large ones
// spill into a private temporary file and arrive whole and in order; every
// failure is logged, answered with false and leaves no file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TransferSupport.h"
#include "foundation/FileBackedSocketWriter.h"
#include "foundation/SocketSend.h"

namespace {

std::string spillName() { return "kpxtmp" + std::to_string(getpid()) + "_request_buf"; }

// Little-endian ints 0, 1, 2, ... (each xor `mask`) as the writer puts them.
std::string expectedInts(int count, int mask = 0) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(count) * 4);
  for (int i = 0; i < count; i++) {
    for (int b = 0; b < 4; b++) bytes += static_cast<char>((i ^ mask) >> (8 * b));
  }
  return bytes;
}

void writeInts(FileBackedSocketWriter& writer, int count, int mask = 0) {
  for (int i = 0; i < count; i++) writer.writeInt(i ^ mask);
}

// Whether a local socket's send buffer may grow to `bytes` here.
bool localSendBufferCanGrow(int bytes) {
  kpxtest::SocketPair pair;
  LocalSendBuffer room(pair.near(), bytes);
  return room.size() >= bytes;
}

// A transfer with `option` in a temporary directory of its own: `write`
// fills the writer (and may look at the spill file), then it is sent.
struct Transfer {
  bool sent = false;
  std::string log;
  std::string received;
  bool leftNoFile = false;
};

template <class Write>
Transfer transferWith(const char* option, Write write, kpxtest::Connection kind = kpxtest::Connection::LOCAL) {
  kpxtest::TempDir dir;
  kpxtest::OptionsScope options({option}, dir.path());
  kpxtest::SocketPair pair(kind);
  Transfer transfer;
  transfer.log = kpxtest::logAppendedBy([&] {
    FileBackedSocketWriter writer(pair.near());
    write(writer, dir);
    transfer.sent = writer.sendToSocket();
    // Gone with the send already, not only with the writer.
    EXPECT_TRUE(dir.entries().empty()) << option;
  });
  transfer.received = pair.received();
  transfer.leftNoFile = dir.entries().empty();
  return transfer;
}

TEST(FileBackedSocketWriterTest, BufferSizeFromTheOption) {
  kpxtest::TempDir dir;
  const std::pair<const char*, int> cases[] = {
      {"", 4194304},
      {"_request_buf_size=65536", 65536},
      {"_request_buf_size=0", 4194304},
      {"_request_buf_size=-5", 4194304},
      {"_request_buf_size=x", 4194304},
      {"_request_buf_size=3", 8},  // an 8-byte value must fit
  };
  for (const auto& [option, size] : cases) {
    kpxtest::OptionsScope options({option}, dir.path());
    FileBackedSocketWriter writer(-1);
    EXPECT_EQ(writer.bufferSize, size) << option;
    EXPECT_EQ(writer.byteOrder, AbstractWriter::LITTLE_ENDIAN_ORDER);
    EXPECT_TRUE(writer.fourByteObjectIds);
    EXPECT_EQ(writer.spillFd, -1);
  }
}

TEST(FileBackedSocketWriterTest, SmallTransferGoesStraightToTheSocket) {
  kpxtest::TempDir dir;
  kpxtest::OptionsScope options({"_request_buf_size=4096"}, dir.path());
  kpxtest::SocketPair pair;
  std::string log = kpxtest::logAppendedBy([&] {
    FileBackedSocketWriter writer(pair.near());
    writeInts(writer, 1000);
    EXPECT_TRUE(dir.entries().empty());
  });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(pair.received() == expectedInts(1000));
  EXPECT_TRUE(dir.entries().empty());
}

// 10 MiB through small and default request buffers, over a local socket
// (the file's pages go by sendfile) and over TCP (through mapped windows):
// the spill file appears at the first flush, private to this user, and is
// gone afterwards; a local socket, whose send buffer the writer widens for
// the transfer, gets its own back. A TCP socket's buffer is the kernel's to
// tune while data flows, so it is not compared.
TEST(FileBackedSocketWriterTest, LargeTransferSpillsAndArrivesWholeAndInOrder) {
  const int count = (10 << 20) / 4;
  const std::string expected = expectedInts(count);
  for (kpxtest::Connection kind : {kpxtest::Connection::LOCAL, kpxtest::Connection::TCP}) {
    for (const char* option : {"_request_buf_size=65536", "_request_buf_size=1000", ""}) {
      const std::string name = std::string(kpxtest::connectionName(kind)) + " " + option;
      Transfer transfer = transferWith(
          option,
          [&](FileBackedSocketWriter& writer, kpxtest::TempDir& dir) {
            writeInts(writer, count);
            ASSERT_NE(writer.spillFd, -1) << name;
            EXPECT_EQ(std::string(writer.spillPath.text), dir.path() + "/" + spillName());
            struct stat info;
            ASSERT_EQ(lstat(writer.spillPath.text, &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
            const int sendBuffer = kpxtest::sendBufferOf(writer.socket);
            EXPECT_TRUE(writer.sendToSocket()) << name;
            if (kind == kpxtest::Connection::LOCAL) {
              EXPECT_EQ(kpxtest::sendBufferOf(writer.socket), sendBuffer) << name;
            }
          },
          kind);
      EXPECT_TRUE(transfer.sent) << name;
      EXPECT_NE(transfer.log.find("FileBackedSocketWriter: 10485760\n"), std::string::npos)
          << name << ": " << transfer.log;
      EXPECT_EQ(transfer.log.find("error"), std::string::npos) << transfer.log;
      EXPECT_EQ(transfer.received.size(), expected.size()) << name;
      EXPECT_TRUE(transfer.received == expected) << name;
      EXPECT_TRUE(transfer.leftNoFile) << name;
    }
  }
}

// Spilled transfers one after another in one directory, over both kinds of
// connection: a later one writes over the file an earlier one kept, which
// has no name by then, and still arrives exactly, also when it is shorter
// than the file; a transfer that does not spill lets the file go.
TEST(FileBackedSocketWriterTest, KeptSpillFileCarriesLaterTransfersExactly) {
  struct Case {
    int megabytes;  // 0: a few bytes only, no spilling
    bool reused;
  };
  const Case cases[] = {{12, false}, {6, true}, {10, true}, {0, false}, {5, false}, {5, true}};
  for (kpxtest::Connection kind : {kpxtest::Connection::LOCAL, kpxtest::Connection::TCP}) {
    kpxtest::TempDir dir;
    kpxtest::OptionsScope options({""}, dir.path());
    int mask = 0;
    for (const Case& c : cases) {
      const std::string name = std::string(kpxtest::connectionName(kind)) + " " + std::to_string(c.megabytes) +
                               " MiB, mask " + std::to_string(mask);
      const int count = c.megabytes == 0 ? 10 : (c.megabytes << 20) / 4;
      kpxtest::SocketPair pair(kind);
      bool sent = false;
      std::string log = kpxtest::logAppendedBy([&] {
        FileBackedSocketWriter writer(pair.near());
        writeInts(writer, count, mask);
        if (c.megabytes > 0) {
          ASSERT_NE(writer.spillFd, -1) << name;
        }
        // Over a local socket the file is kept only if the reader thread
        // took its pages within a moment; TCP gets copies, so it is kept.
        if (c.megabytes > 0 && kind == kpxtest::Connection::TCP) {
          struct stat info;
          EXPECT_EQ(lstat(writer.spillPath.text, &info) == 0, !c.reused) << name;
        }
        sent = writer.sendToSocket();
      });
      EXPECT_TRUE(sent) << name << ": " << log;
      EXPECT_EQ(log.find("error"), std::string::npos) << name << ": " << log;
      const std::string& received = pair.received();
      EXPECT_EQ(received.size(), static_cast<size_t>(count) * 4) << name;
      EXPECT_TRUE(received == expectedInts(count, mask)) << name;
      EXPECT_TRUE(dir.entries().empty()) << name;
      mask = ~mask * 7 + 1;
    }
  }
}

// The pages sendfile hands to a local socket stay the socket's until its
// peer reads them: while the peer still holds a file's pages unread, the
// next transfer writes a file of its own, and each peer gets its own bytes.
TEST(FileBackedSocketWriterTest, PagesAPeerHasNotReadAreNeverWrittenOver) {
  // A 16 MiB request buffer asks for an 8 MiB socket buffer: room for the
  // unread bytes below with the kernel's overhead.
  if (!localSendBufferCanGrow(8 << 20)) GTEST_SKIP() << "local socket buffers cannot grow to 8 MiB here";
  const int count = (24 << 20) / 4;
  kpxtest::TempDir dir;
  kpxtest::OptionsScope options({"_request_buf_size=16777216"}, dir.path());
  // The last 2 MiB stay unread: more than the pieces and the buffer's bytes
  // sent after the file.
  kpxtest::SocketPair slow(kpxtest::Connection::LOCAL, count * 4L - (2 << 20));
  kpxtest::SocketPair next;
  std::string log = kpxtest::logAppendedBy([&] {
    {
      FileBackedSocketWriter writer(slow.near());
      writeInts(writer, count, 0);
      EXPECT_TRUE(writer.sendToSocket());
    }
    FileBackedSocketWriter writer(next.near());
    writeInts(writer, count, -1);
    struct stat info;
    EXPECT_EQ(lstat(writer.spillPath.text, &info), 0) << "a file of its own";
    slow.resume();
    EXPECT_TRUE(writer.sendToSocket());
  });
  EXPECT_EQ(log.find("error"), std::string::npos) << log;
  EXPECT_TRUE(slow.received() == expectedInts(count, 0));
  EXPECT_TRUE(next.received() == expectedInts(count, -1));
  EXPECT_TRUE(dir.entries().empty());
}

// Request buffers outlive their writers: after a spilled transfer the next
// writer has the whole buffer again, and a writer made while another one
// still holds the buffer gets one of its own.
TEST(FileBackedSocketWriterTest, RequestBufferComesBackWholeAndIsNeverShared) {
  kpxtest::TempDir dir;
  kpxtest::OptionsScope options({"_request_buf_size=65536"}, dir.path());
  {
    kpxtest::SocketPair pair;
    {
      FileBackedSocketWriter writer(pair.near());
      writeInts(writer, 100000);
      EXPECT_NE(writer.spillFd, -1);
    }
    EXPECT_TRUE(pair.received() == expectedInts(100000));
  }
  kpxtest::SocketPair first;
  kpxtest::SocketPair second;
  std::string log = kpxtest::logAppendedBy([&] {
    FileBackedSocketWriter filling(first.near());
    // 65532 bytes: the most a 65536-byte buffer takes in ints.
    writeInts(filling, 16383);
    EXPECT_EQ(filling.spillFd, -1);
    FileBackedSocketWriter other(second.near());
    EXPECT_NE(other.buffer, filling.buffer);
    for (int i = 0; i < 5000; i++) other.writeInt(-1);
    EXPECT_TRUE(other.sendToSocket());
    EXPECT_TRUE(filling.sendToSocket());
  });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(first.received() == expectedInts(16383));
  EXPECT_EQ(second.received(), std::string(20000, '\xff'));
  EXPECT_TRUE(dir.entries().empty());
}

// The pages of the request buffer lent to the spill file's windows while it
// is sent (over TCP) are back once the send returns, so the next transfer
// does not fault them in under the lock; the next transfer through the same
// buffer still arrives whole.
TEST(FileBackedSocketWriterTest, RequestBufferIsWholeInMemoryAfterASpilledSend) {
  const long page = sysconf(_SC_PAGESIZE);
  unsigned char probe[1];
  void* area = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const bool populates = madvise(area, static_cast<size_t>(page), MADV_POPULATE_WRITE) == 0 &&
                         mincore(area, static_cast<size_t>(page), probe) == 0 && (probe[0] & 1) != 0;
  munmap(area, static_cast<size_t>(page));
  if (!populates) GTEST_SKIP() << "no MADV_POPULATE_WRITE";
  const int count = (10 << 20) / 4;
  const std::string expected = expectedInts(count);
  for (int round = 0; round < 2; round++) {
    Transfer transfer = transferWith("", [&](FileBackedSocketWriter& writer, kpxtest::TempDir&) {
      writeInts(writer, count);
      ASSERT_TRUE(writer.sendToSocket());
      // Whole pages inside the buffer.
      unsigned long from = (reinterpret_cast<unsigned long>(writer.buffer) + page - 1) / page * page;
      unsigned long to = (reinterpret_cast<unsigned long>(writer.buffer) + writer.bufferSize) / page * page;
      std::vector<unsigned char> resident((to - from) / page);
      ASSERT_EQ(mincore(reinterpret_cast<void*>(from), to - from, resident.data()), 0);
      size_t missing = 0;
      for (unsigned char r : resident) missing += (r & 1) == 0;
      EXPECT_EQ(missing, 0u) << "round " << round;
    }, kpxtest::Connection::TCP);
    EXPECT_TRUE(transfer.sent);
    EXPECT_TRUE(transfer.received == expected) << "round " << round;
    EXPECT_TRUE(transfer.leftNoFile);
  }
}

// Counts patched after the fact land in the spill file or in the buffer;
// the bytes are those of writing the final values in place.
TEST(FileBackedSocketWriterTest, PatchesLandWhereverTheirBytesAre) {
  const int count = (10 << 20) / 4;
  const int step = 100000;
  std::string expected = expectedInts(count);
  for (int at = 0; at < count; at += step) {
    int value = -at;
    std::memcpy(&expected[static_cast<size_t>(at) * 4], &value, 4);
  }
  for (const char* option : {"_request_buf_size=1000", "_request_buf_size=65536", ""}) {
    kpxtest::TempDir dir;
    kpxtest::OptionsScope options({option}, dir.path());
    kpxtest::SocketPair pair;
    bool sent = false;
    std::string log = kpxtest::logAppendedBy([&] {
      FileBackedSocketWriter writer(pair.near());
      long pending = -1;
      int pendingValue = 0;
      for (int i = 0; i < count; i++) {
        if (i % step == 0) {
          // The previous placeholder is patched a step later.
          if (pending != -1) writer.patchInt(pending, pendingValue);
          pending = writer.streamPosition();
          ASSERT_EQ(pending, static_cast<long>(i) * 4) << option;
          pendingValue = -i;
          writer.writeInt(12345678);
          continue;
        }
        writer.writeInt(i);
      }
      writer.patchInt(pending, pendingValue);
      sent = writer.sendToSocket();
    });
    EXPECT_TRUE(sent) << option << ": " << log;
    EXPECT_NE(log.find("FileBackedSocketWriter: 10485760\n"), std::string::npos) << option << ": " << log;
    const std::string& received = pair.received();
    EXPECT_EQ(received.size(), expected.size()) << option;
    EXPECT_TRUE(received == expected) << option;
    EXPECT_TRUE(dir.entries().empty()) << option;
  }
}

// With a byte in front every 1024th int lies across a page boundary: where
// the kept bytes end, where the file's end and the carried ones begin, and
// across the pieces. Those are patched twice, right away and at the end;
// at the end every int of the stream's first 400 KB and last 1.2 MB is
// patched too, wherever its bytes are by then.
TEST(FileBackedSocketWriterTest, PatchesAcrossPageBoundariesLandWhole) {
  const int count = (10 << 20) / 4;
  const long size = 1 + 4L * count;
  auto patchedAtEnd = [size](long at) {
    return at / 4096 != (at + 3) / 4096 || at < 400000 || at >= size - 1200000;
  };
  std::string expected(1, '\x7f');
  expected += expectedInts(count);
  for (long at = 1; at < size; at += 4) {
    if (!patchedAtEnd(at)) continue;
    int value = static_cast<int>(~at);
    std::memcpy(&expected[static_cast<size_t>(at)], &value, 4);
  }
  for (const char* option : {"_request_buf_size=262144", "_request_buf_size=300007", ""}) {
    Transfer transfer = transferWith(option, [&](FileBackedSocketWriter& writer, kpxtest::TempDir&) {
      writer.writeByte(0x7f);
      for (int i = 0; i < count; i++) {
        long at = writer.streamPosition();
        writer.writeInt(i);
        if (at / 4096 != (at + 3) / 4096) writer.patchInt(at, -i);
      }
      for (long at = 1; at < size; at += 4) {
        if (patchedAtEnd(at)) writer.patchInt(at, static_cast<int>(~at));
      }
    });
    EXPECT_TRUE(transfer.sent) << option << ": " << transfer.log;
    EXPECT_EQ(transfer.log.find("error"), std::string::npos) << transfer.log;
    EXPECT_EQ(transfer.received.size(), expected.size()) << option;
    EXPECT_TRUE(transfer.received == expected) << option;
    EXPECT_TRUE(transfer.leftNoFile) << option;
  }
}

// A write to the spill file that fails, here past the file size limit,
// sends nothing. Small buffers spill in place; with the default buffer the
// stream's first 3 MiB stay in memory and the limit falls into a piece the
// writer's thread writes, early or late.
TEST(FileBackedSocketWriterTest, FailedSpillWriteSendsNothing) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct Case {
    const char* option;
    rlim_t fileLimit;
    int megabytes;
  };
  const Case cases[] = {
      {"_request_buf_size=1000", 300000, 6},
      {"_request_buf_size=65536", 300000, 6},
      {"", 300000, 6},
      {"", 3000000, 10},
  };
  for (const auto& [option, fileLimit, megabytes] : cases) {
    kpxtest::TempDir dir;
    kpxtest::OptionsScope options({option}, dir.path());
    kpxtest::SocketPair pair;
    struct rlimit limit = saved;
    limit.rlim_cur = fileLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool sent = true;
    std::string log = kpxtest::logAppendedBy([&] {
      FileBackedSocketWriter writer(pair.near());
      writeInts(writer, (megabytes << 20) / 4);
      sent = writer.sendToSocket();
    });
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(sent) << option << " " << fileLimit;
    EXPECT_NE(log.find("FileBackedSocketWriter: error: File too large"), std::string::npos)
        << option << " " << fileLimit << ": " << log;
    EXPECT_EQ(pair.received(), "") << option;
    EXPECT_TRUE(dir.entries().empty()) << option;
  }
  signal(SIGXFSZ, SIG_DFL);
}

TEST(FileBackedSocketWriterTest, TransferToAClosedPeerFailsAndSaysSo) {
  signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* name;
    int count;
  };
  const Case cases[] = {{"buffer only", 100}, {"spilled", 300000}};
  for (const Case& c : cases) {
    kpxtest::TempDir dir;
    kpxtest::OptionsScope options({"_request_buf_size=65536"}, dir.path());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    bool sent = true;
    bool again = true;
    std::string log = kpxtest::logAppendedBy([&] {
      FileBackedSocketWriter writer(fds[0]);
      writeInts(writer, c.count);
      sent = writer.sendToSocket();
      again = writer.sendToSocket();  // the answer stays; nothing is sent twice
    });
    close(fds[0]);
    EXPECT_FALSE(sent) << c.name;
    EXPECT_FALSE(again) << c.name;
    EXPECT_NE(log.find("error: send failed: Broken pipe"), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("FileBackedSocketWriter: error: "), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("FileBackedSocketWriter: 1"), std::string::npos) << c.name << ": " << log;
    EXPECT_TRUE(dir.entries().empty()) << c.name;
  }
}

TEST(FileBackedSocketWriterTest, SpillFileThatCannotBeCreatedSendsNothing) {
  kpxtest::TempDir dir;
  kpxtest::OptionsScope options({"_request_buf_size=1024"}, dir.path() + "/missing");
  kpxtest::SocketPair pair;
  bool sent = true;
  std::string log = kpxtest::logAppendedBy([&] {
    FileBackedSocketWriter writer(pair.near());
    writeInts(writer, 1000);
    EXPECT_EQ(std::string(writer.errorText.text), "Failed to create temp file");
    sent = writer.sendToSocket();
  });
  EXPECT_FALSE(sent);
  EXPECT_NE(log.find("FileBackedSocketWriter: error: Failed to create temp file"), std::string::npos) << log;
  EXPECT_EQ(pair.received(), "");
}

// Someone else's link at the spill path is neither followed nor removed.
TEST(FileBackedSocketWriterTest, PlantedLinkIsNotFollowed) {
  kpxtest::TempDir dir;
  kpxtest::OptionsScope options({"_request_buf_size=1024"}, dir.path());
  std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep me";
  std::string link = dir.path() + "/" + spillName();
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  kpxtest::SocketPair pair;
  bool sent = true;
  std::string log = kpxtest::logAppendedBy([&] {
    FileBackedSocketWriter writer(pair.near());
    writeInts(writer, 1000);
    sent = writer.sendToSocket();
  });
  EXPECT_FALSE(sent);
  EXPECT_NE(log.find("FileBackedSocketWriter: error: Failed to create temp file"), std::string::npos) << log;
  EXPECT_EQ(pair.received(), "");
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  struct stat info;
  EXPECT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// A file of ours left by an earlier process with the same id does not block
// every later transfer.
TEST(FileBackedSocketWriterTest, StaleSpillFileIsTakenOver) {
  kpxtest::TempDir dir;
  kpxtest::OptionsScope options({"_request_buf_size=1024"}, dir.path());
  std::ofstream(dir.path() + "/" + spillName()) << std::string(5000, 'x');
  kpxtest::SocketPair pair;
  {
    FileBackedSocketWriter writer(pair.near());
    writeInts(writer, 1000);
  }
  EXPECT_TRUE(pair.received() == expectedInts(1000));
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace

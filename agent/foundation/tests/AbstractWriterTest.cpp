// Binary writers: every value kind byte for byte in both byte orders and
// both object-id widths, the flush rule at the buffer's edge, the type-code
// helpers, and the snapshot writer's file output and error text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TransferSupport.h"
#include "foundation/AbstractWriter.h"
#include "foundation/FileBackedSocketWriter.h"
#include "foundation/SnapshotWriter.h"

using kpxtest::hex;

namespace {

// Collects every flush in memory.
class MemoryWriter : public AbstractWriter {
 public:
  MemoryWriter(int size, int order, bool fourByteIds) : AbstractWriter(size, order, fourByteIds) {}
  ~MemoryWriter() override { flush(); }
  void flush() override {
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(used));
    if (used > 0) flushes++;
    used = 0;
  }
  std::string out;
  int flushes = 0;
};

struct ValueCase {
  const char* name;
  std::function<void(AbstractWriter&)> write;
  const char* bigEndian;
  const char* littleEndian;
  int idWidth;  // 0: either width
};

const short SHORTS[] = {1, -2};
const unsigned short CHARS[] = {0xFFFF, 0x0041};
const int INTS[] = {0x01020304};
const long LONGS[] = {-2};
const float FLOATS[] = {0.5f};
const double DOUBLES[] = {1.0};
const unsigned char BOOLEANS[] = {1, 0, 0xFE};

const std::vector<ValueCase>& valueCases() {
  static const std::vector<ValueCase> cases = {
      {"byte keeps the low 8 bits", [](AbstractWriter& w) { w.writeByte(0x1FF); }, "ff", "ff", 0},
      {"short", [](AbstractWriter& w) { w.writeShort(0x1234); }, "12 34", "34 12", 0},
      {"short keeps the low 16 bits", [](AbstractWriter& w) { w.writeShort(-1); }, "ff ff", "ff ff", 0},
      {"int one", [](AbstractWriter& w) { w.writeInt(1); }, "00 00 00 01", "01 00 00 00", 0},
      {"int negative", [](AbstractWriter& w) { w.writeInt(-2); }, "ff ff ff fe", "fe ff ff ff", 0},
      {"long", [](AbstractWriter& w) { w.writeLong(0x0102030405060708L); }, "01 02 03 04 05 06 07 08",
       "08 07 06 05 04 03 02 01", 0},
      {"float as its bit pattern", [](AbstractWriter& w) { w.writeFloat(1.0f); }, "3f 80 00 00", "00 00 80 3f", 0},
      {"double as its bit pattern", [](AbstractWriter& w) { w.writeDouble(-2.0); }, "c0 00 00 00 00 00 00 00",
       "00 00 00 00 00 00 00 c0", 0},
      {"object id of 4 bytes keeps the low half", [](AbstractWriter& w) { w.writeOID(0x100000002L); }, "00 00 00 02",
       "02 00 00 00", 4},
      {"object id of 8 bytes", [](AbstractWriter& w) { w.writeOID(0x100000002L); }, "00 00 00 01 00 00 00 02",
       "02 00 00 00 01 00 00 00", 8},
      {"null text is the length -1 alone", [](AbstractWriter& w) { w.writeString(static_cast<const char*>(nullptr)); },
       "ff ff ff ff", "ff ff ff ff", 0},
      {"empty text", [](AbstractWriter& w) { w.writeString(""); }, "00 00 00 00", "00 00 00 00", 0},
      {"two characters", [](AbstractWriter& w) { w.writeString("ab"); }, "00 00 00 02 61 62", "02 00 00 00 61 62", 0},
      {"agent string with a NUL inside", [](AbstractWriter& w) { w.writeString(XStringImpl<char>("x\0z", 3)); },
       "00 00 00 03 78 00 7a", "03 00 00 00 78 00 7a", 0},
      {"empty agent string", [](AbstractWriter& w) { w.writeString(XStringImpl<char>()); }, "00 00 00 00",
       "00 00 00 00", 0},
      {"primitive boolean and byte",
       [](AbstractWriter& w) {
         w.writePrimitive(1, 'Z');
         w.writePrimitive(-1, 'B');
       },
       "01 ff", "01 ff", 0},
      {"primitive char and short",
       [](AbstractWriter& w) {
         w.writePrimitive(0x10041, 'C');
         w.writePrimitive(-3, 'S');
       },
       "00 41 ff fd", "41 00 fd ff", 0},
      {"primitive int and float bits",
       [](AbstractWriter& w) {
         w.writePrimitive(0x12345678, 'I');
         w.writePrimitive(0x3f800000, 'F');
       },
       "12 34 56 78 3f 80 00 00", "78 56 34 12 00 00 80 3f", 0},
      {"primitive long and double bits",
       [](AbstractWriter& w) {
         w.writePrimitive(-1, 'J');
         w.writePrimitive(0x4000000000000000L, 'D');
       },
       "ff ff ff ff ff ff ff ff 40 00 00 00 00 00 00 00", "ff ff ff ff ff ff ff ff 00 00 00 00 00 00 00 40", 0},
      {"array of shorts", [](AbstractWriter& w) { w.writePrimitives(SHORTS, 'S', 2); }, "00 01 ff fe", "01 00 fe ff",
       0},
      {"array of chars", [](AbstractWriter& w) { w.writePrimitives(CHARS, 'C', 2); }, "ff ff 00 41", "ff ff 41 00", 0},
      {"array of ints", [](AbstractWriter& w) { w.writePrimitives(INTS, 'I', 1); }, "01 02 03 04", "04 03 02 01", 0},
      {"array of longs", [](AbstractWriter& w) { w.writePrimitives(LONGS, 'J', 1); }, "ff ff ff ff ff ff ff fe",
       "fe ff ff ff ff ff ff ff", 0},
      {"array of floats", [](AbstractWriter& w) { w.writePrimitives(FLOATS, 'F', 1); }, "3f 00 00 00", "00 00 00 3f",
       0},
      {"array of doubles", [](AbstractWriter& w) { w.writePrimitives(DOUBLES, 'D', 1); }, "3f f0 00 00 00 00 00 00",
       "00 00 00 00 00 00 f0 3f", 0},
      {"array of booleans as bytes", [](AbstractWriter& w) { w.writePrimitives(BOOLEANS, 'Z', 3); }, "01 00 fe",
       "01 00 fe", 0},
      {"empty array", [](AbstractWriter& w) { w.writePrimitives(INTS, 'I', 0); }, "", "", 0},
  };
  return cases;
}

struct Layout {
  int order;
  bool fourByteIds;
  const char* name;
};

const Layout LAYOUTS[] = {
    {AbstractWriter::BIG_ENDIAN_ORDER, true, "big-endian, 4-byte ids"},
    {AbstractWriter::BIG_ENDIAN_ORDER, false, "big-endian, 8-byte ids"},
    {AbstractWriter::LITTLE_ENDIAN_ORDER, true, "little-endian, 4-byte ids"},
    {AbstractWriter::LITTLE_ENDIAN_ORDER, false, "little-endian, 8-byte ids"},
};

bool applies(const ValueCase& c, const Layout& layout) {
  return c.idWidth == 0 || c.idWidth == (layout.fourByteIds ? 4 : 8);
}

const char* expectedHex(const ValueCase& c, const Layout& layout) {
  return layout.order == AbstractWriter::LITTLE_ENDIAN_ORDER ? c.littleEndian : c.bigEndian;
}

void writeAll(AbstractWriter& writer, const Layout& layout) {
  for (const ValueCase& c : valueCases()) {
    if (applies(c, layout)) c.write(writer);
  }
}

std::string expectedAll(const Layout& layout) {
  std::string all;
  for (const ValueCase& c : valueCases()) {
    if (!applies(c, layout) || *expectedHex(c, layout) == 0) continue;
    if (!all.empty()) all += ' ';
    all += expectedHex(c, layout);
  }
  return all;
}

TEST(AbstractWriterTest, EachValueByteForByte) {
  for (const Layout& layout : LAYOUTS) {
    for (const ValueCase& c : valueCases()) {
      if (!applies(c, layout)) continue;
      MemoryWriter writer(64, layout.order, layout.fourByteIds);
      c.write(writer);
      writer.flush();
      EXPECT_EQ(hex(writer.out), expectedHex(c, layout)) << layout.name << ": " << c.name;
    }
  }
}

// The same records whatever the buffer size: strings and arrays pass the
// edge of a small buffer value by value.
TEST(AbstractWriterTest, OutputDoesNotDependOnTheBufferSize) {
  for (const Layout& layout : LAYOUTS) {
    for (int size : {8, 9, 13, 64, 1 << 20}) {
      MemoryWriter writer(size, layout.order, layout.fourByteIds);
      writeAll(writer, layout);
      writer.flush();
      EXPECT_EQ(hex(writer.out), expectedAll(layout)) << layout.name << ", buffer " << size;
    }
  }
}

// Both writers carry the records through a socket pair unchanged.
TEST(AbstractWriterTest, BothWritersThroughASocketPair) {
  kpxtest::TempDir dir;
  for (const Layout& layout : LAYOUTS) {
    {
      kpxtest::SocketPair pair;
      {
        SnapshotWriter writer(pair.near(), layout.order);
        writer.fourByteObjectIds = layout.fourByteIds;
        writeAll(writer, layout);
        EXPECT_EQ(writer.errorText.length, 0);
      }
      EXPECT_EQ(hex(pair.received()), expectedAll(layout)) << "SnapshotWriter, " << layout.name;
    }
    {
      kpxtest::OptionsScope options({"_request_buf_size=16"}, dir.path());
      kpxtest::SocketPair pair;
      {
        FileBackedSocketWriter writer(pair.near());
        writer.byteOrder = layout.order;
        writer.fourByteObjectIds = layout.fourByteIds;
        writeAll(writer, layout);
        EXPECT_TRUE(writer.sendToSocket());
      }
      EXPECT_EQ(hex(pair.received()), expectedAll(layout)) << "FileBackedSocketWriter, " << layout.name;
      EXPECT_TRUE(dir.entries().empty());
    }
  }
}

TEST(AbstractWriterTest, FlushRuleAtTheBufferEdge) {
  MemoryWriter writer(16, AbstractWriter::BIG_ENDIAN_ORDER, true);
  for (int i = 0; i < 12; i++) writer.writeByte(i);
  writer.writeInt(0x0A0B0C0D);  // 12 + 4 >= 16: flush first
  EXPECT_EQ(writer.flushes, 1);
  EXPECT_EQ(writer.out.size(), 12u);
  EXPECT_EQ(writer.used, 4);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(writer.buffer), 4)), "0a 0b 0c 0d");

  // Single bytes fill the buffer to its last byte.
  for (int i = 0; i < 12; i++) writer.writeByte(i);
  EXPECT_EQ(writer.used, 16);
  EXPECT_EQ(writer.flushes, 1);
  writer.writeByte(0xEE);
  EXPECT_EQ(writer.flushes, 2);
  EXPECT_EQ(writer.used, 1);

  // A long never takes the last byte: 8 bytes of a 16-byte buffer after 7.
  MemoryWriter edge(16, AbstractWriter::BIG_ENDIAN_ORDER, true);
  for (int i = 0; i < 8; i++) edge.writeByte(i);
  edge.writeLong(1);
  EXPECT_EQ(edge.flushes, 1);
  EXPECT_EQ(edge.used, 8);
}

// A destination that keeps its bytes breaks the writer's promise.
class StuckWriter : public AbstractWriter {
 public:
  StuckWriter() : AbstractWriter(16, AbstractWriter::BIG_ENDIAN_ORDER, true) {}
  void flush() override {}
};

TEST(AbstractWriterTest, UnknownTypeCodesAndStuckFlushesFail) {
  MemoryWriter writer(64, AbstractWriter::BIG_ENDIAN_ORDER, true);
  EXPECT_AGENT_FAILURE(writer.writePrimitives(INTS, 'L', 1), "error at SnapshotWriter:258: unexpected signature: 76");
  EXPECT_AGENT_FAILURE(writer.writePrimitive(1, 'V'), "error at SnapshotWriter:290: unexpected signature: 86");
  EXPECT_EQ(writer.used, 0);

  struct StuckCase {
    std::function<void(AbstractWriter&)> write;
    const char* report;
  };
  const StuckCase cases[] = {
      {[](AbstractWriter& w) { w.writeInt(1); }, "error at SnapshotWriter:30: assertion failed"},
      {[](AbstractWriter& w) { w.writeLong(1); }, "error at SnapshotWriter:56: assertion failed"},
      {[](AbstractWriter& w) { w.writeByte(1); }, "error at SnapshotWriter:86: assertion failed"},
      {[](AbstractWriter& w) { w.writeShort(1); }, "error at SnapshotWriter:94: assertion failed"},
  };
  for (const StuckCase& c : cases) {
    StuckWriter stuck;
    stuck.used = 16;
    EXPECT_AGENT_FAILURE(c.write(stuck), c.report);
  }
}

// Runs of values (arrays, strings) flush exactly where their single values
// would: where a transfer's flushes fall decides whether it spills at all.
TEST(AbstractWriterTest, RunsFlushWhereSingleValuesDo) {
  class FlushLog : public MemoryWriter {
   public:
    explicit FlushLog(int size) : MemoryWriter(size, AbstractWriter::BIG_ENDIAN_ORDER, true) {}
    void flush() override {
      sizes.push_back(used);
      MemoryWriter::flush();
    }
    std::vector<int> sizes;
  };
  long values[40];
  for (int i = 0; i < 40; i++) values[i] = 0x0102030405060708L * (i + 1);
  const char text[] = "a string longer than the smallest buffers";
  for (int size : {8, 9, 13, 16, 27}) {
    for (int lead : {0, 1, 3}) {
      for (int type : {'B', 'C', 'I', 'F', 'J', 'D', 's'}) {
        FlushLog runs(size);
        FlushLog singles(size);
        for (int i = 0; i < lead; i++) {
          runs.writeByte(i);
          singles.writeByte(i);
        }
        if (type == 's') {
          runs.writeString(text);
          singles.writeInt(static_cast<int>(sizeof(text) - 1));
          for (size_t i = 0; i + 1 < sizeof(text); i++) singles.writeByte(text[i]);
        } else {
          int width = getPrimitiveSize(type);
          runs.writePrimitives(values, type, 40);
          for (int i = 0; i < 40; i++) {
            long v = 0;
            std::memcpy(&v, reinterpret_cast<const char*>(values) + i * width, static_cast<size_t>(width));
            singles.writePrimitive(v, type);
          }
        }
        std::string where = "buffer " + std::to_string(size) + ", lead " + std::to_string(lead) + ", " +
                            static_cast<char>(type);
        EXPECT_EQ(runs.sizes, singles.sizes) << where;
        EXPECT_EQ(runs.used, singles.used) << where;
        runs.flush();
        singles.flush();
        EXPECT_EQ(hex(runs.out), hex(singles.out)) << where;
      }
    }
  }
}

TEST(AbstractWriterTest, PrimitiveSizes) {
  const std::pair<int, int> sizes[] = {{'B', 1}, {'Z', 1}, {'C', 2},  {'S', 2},  {'I', 4}, {'F', 4},
                                       {'J', 8}, {'D', 8}, {'V', -1}, {'L', -1}, {0, -1}};
  for (const auto& [type, size] : sizes) EXPECT_EQ(getPrimitiveSize(type), size) << static_cast<char>(type);
}

TEST(AbstractWriterTest, JvalueWidening) {
  auto raw = [](unsigned long bits) {
    jvalue v;
    v.j = static_cast<jlong>(bits);
    return v;
  };
  struct Case {
    int type;
    unsigned long bits;
    long expected;
  };
  const Case cases[] = {
      {'B', 0xFF, -1},
      {'B', 0x7F, 127},
      {'C', 0xFFFF, 65535},
      {'S', 0xFFFF, -1},
      {'I', 0xFFFFFFFF, -1},
      {'F', 0xBF800000, static_cast<int>(0xBF800000)},
      {'J', 0x8000000000000001UL, static_cast<long>(0x8000000000000001UL)},
      {'D', 0x4000000000000000UL, 0x4000000000000000L},
      {'Z', 1, 1},
      {'Z', 2, 0},
      {'Z', 0x101, 1},
      {'L', 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jvalueAsLong(c.type, raw(c.bits)), c.expected) << static_cast<char>(c.type) << " " << c.bits;
  }
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SnapshotWriterTest, WritesAtItsPositionAndNeverClosesTheDescriptor) {
  kpxtest::TempDir dir;
  std::string path = dir.path() + "/snapshot";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    EXPECT_EQ(writer.bufferSize, 1048576);
    EXPECT_EQ(writer.openRecordTag, -1);
    EXPECT_EQ(writer.openRecordLengthOffset, -1);
    // Past one buffer, so that a flush happens in the middle.
    for (int i = 0; i < 300000; i++) writer.writeInt(i);
    EXPECT_EQ(writer.filePosition + writer.used, 1200000);
    EXPECT_GT(writer.filePosition, 0);
  }
  for (int i = 0; i < 300000; i++) {
    char bytes[4] = {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                     static_cast<char>(i)};
    expected.append(bytes, 4);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // still open
  close(fd);
  std::string content = fileContent(path);
  EXPECT_TRUE(content == expected);
}

// A descriptor that takes bytes only in pieces (a non-blocking pipe read
// slowly) still receives every byte.
TEST(SnapshotWriterTest, ShortWritesAreContinued) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] {
    fcntl(fds[0], F_SETFL, 0);
    char chunk[1000];
    for (;;) {
      ssize_t n = read(fds[0], chunk, sizeof(chunk));
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
  });
  std::string expected;
  {
    SnapshotWriter writer(fds[1], AbstractWriter::LITTLE_ENDIAN_ORDER);
    for (int i = 0; i < 3 * 1048576; i++) {
      writer.writeByte(i * 7);
      expected += static_cast<char>(i * 7);
    }
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(SnapshotWriterTest, FirstWriteErrorIsKept) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    SnapshotWriter writer(full, AbstractWriter::BIG_ENDIAN_ORDER);
    writer.writeInt(1);
    writer.flush();
    EXPECT_EQ(std::string(writer.errorText.text), "No space left on device");
    EXPECT_EQ(writer.used, 0);
    EXPECT_EQ(writer.filePosition, 4);
    // A later failure of another kind (a descriptor open only for reading)
    // leaves the first text.
    writer.fd = fds[0];
    writer.writeInt(2);
    writer.flush();
    EXPECT_EQ(std::string(writer.errorText.text), "No space left on device");
    EXPECT_EQ(writer.filePosition, 8);
  }
  {
    SnapshotWriter writer(fds[0], AbstractWriter::BIG_ENDIAN_ORDER);
    writer.writeByte(1);
    writer.flush();
    EXPECT_EQ(std::string(writer.errorText.text), "Bad file descriptor");
  }
  close(fds[0]);
  close(fds[1]);
  close(full);
}

// Output beyond one buffer is written while the next one fills: the bytes
// still land in order, a record whose length field was already handed on is
// patched in the file, and the descriptor is in step after flush() for a
// caller that appends through it directly.
TEST(SnapshotWriterTest, BuffersHandedOnLandInOrderAndFlushWaitsForThem) {
  kpxtest::TempDir dir;
  std::string path = dir.path() + "/background";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string expected;
  auto bigEndian = [&expected](unsigned int v) {
    for (int shift = 24; shift >= 0; shift -= 8) expected += static_cast<char>(v >> shift);
  };
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    for (int round = 0; round < 3; round++) {
      writer.beginTag(0x1C);
      expected += '\x1C';
      bigEndian(0);
      bigEndian(4 * 400000);  // patched after its buffer was handed on
      for (int i = 0; i < 400000; i++) {
        writer.writeInt(i * 3 + round);
        bigEndian(static_cast<unsigned int>(i * 3 + round));
      }
      writer.endTag();
      writer.flush();
      ASSERT_EQ(write(fd, "tail", 4), 4);
      expected += "tail";
      writer.seekToEnd();
      EXPECT_EQ(writer.currentPosition(), static_cast<long>(expected.size()));
    }
    EXPECT_STREQ(writer.errorText.text, "");
  }
  close(fd);
  std::string content = fileContent(path);
  EXPECT_EQ(content.size(), expected.size());
  EXPECT_TRUE(content == expected);
}

TEST(SnapshotWriterTest, AFailedBackgroundWriteIsReportedByFlush) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    SnapshotWriter writer(full, AbstractWriter::BIG_ENDIAN_ORDER);
    for (int i = 0; i < 3 * 262144; i++) writer.writeInt(i);
    writer.flush();
    EXPECT_STREQ(writer.errorText.text, "No space left on device");
    // Counted as written either way, as with a failed flush.
    EXPECT_EQ(writer.filePosition, 3L * 1048576);
  }
  close(full);
}

// After the first failed write nothing more reaches any file, whether the
// failure came from a flush or from a buffer written in the background:
// here the descriptor is swapped for a good file after the failure, and
// that file stays empty.
TEST(SnapshotWriterTest, AfterTheFirstFailedWriteNothingMoreIsWritten) {
  struct Case {
    const char* name;
    long failingBytes;  // written to /dev/full before the swap
  };
  const Case cases[] = {
      {"a flush", 4},
      // Five full buffers: the third waited for the first one's failed write.
      {"a buffer in the background", 5L * 1048576 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kpxtest::TempDir dir;
    std::string path = dir.path() + "/after";
    int good = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(good, 0);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
      SnapshotWriter writer(full, AbstractWriter::BIG_ENDIAN_ORDER);
      for (long i = 0; i < c.failingBytes / 4; i++) writer.writeInt(static_cast<int>(i));
      writer.flush();
      EXPECT_STREQ(writer.errorText.text, "No space left on device");
      writer.fd = good;
      for (int i = 0; i < 3 * 262144; i++) writer.writeInt(i);
      writer.flush();
      writer.writeInt(1);
      // Counted as written all the same: positions stay where they would be.
      EXPECT_EQ(writer.currentPosition(), c.failingBytes + 3L * 1048576 + 4);
    }
    close(full);
    close(good);
    EXPECT_EQ(fileContent(path).size(), 0u);
  }
}

}  // namespace

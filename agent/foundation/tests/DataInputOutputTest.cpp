// Big-endian reading and writing of byte vectors: every width, round trips,
// argument checks, and reading past the end.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

#include "LogCapture.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"

namespace {

struct Bytes {
  XVector<unsigned char, 10> vector;
  explicit Bytes(std::vector<int> bytes = {}) {
    for (int b : bytes) vector.push(static_cast<unsigned char>(b));
  }
  std::vector<int> list() const {
    std::vector<int> out;
    for (int i = 0; i < vector.length; i++) out.push_back(vector.items[i]);
    return out;
  }
};

TEST(DataInput, ReadsEveryWidthBigEndian) {
  struct Case {
    std::vector<int> bytes;
    std::function<long(DataInput&)> read;
    long expected;
  } cases[] = {
      {{0x00}, [](DataInput& in) { return in.readUnsignedByte(); }, 0},
      {{0xFF}, [](DataInput& in) { return in.readUnsignedByte(); }, 255},
      {{0xFF, 0xFE}, [](DataInput& in) { return in.readUnsignedShort(); }, 65534},
      {{0x01, 0x02}, [](DataInput& in) { return in.readUnsignedShort(); }, 258},
      {{0xFF, 0xFF, 0xFF, 0xFE}, [](DataInput& in) { return in.readInt(); }, -2},
      {{0x80, 0x00, 0x00, 0x00}, [](DataInput& in) { return in.readInt(); }, INT_MIN},
      {{0x12, 0x34, 0x56, 0x78}, [](DataInput& in) { return in.readInt(); }, 0x12345678},
      {{0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00}, [](DataInput& in) { return in.readLong(); }, 6442450944L},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, [](DataInput& in) { return in.readLong(); }, -2},
      {{0x80, 0, 0, 0, 0, 0, 0, 0}, [](DataInput& in) { return in.readLong(); }, LONG_MIN},
  };
  for (const Case& c : cases) {
    Bytes bytes(c.bytes);
    DataInput in(bytes.vector);
    EXPECT_EQ(c.read(in), c.expected);
    EXPECT_EQ(in.getPosition(), static_cast<int>(c.bytes.size()));
  }
}

TEST(DataInput, Strings) {
  struct Case {
    std::vector<int> bytes;
    int length;
    const char* text;
  } cases[] = {
      {{'a', 0x00, 'b'}, 3, "a"},
      {{'x'}, 0, ""},
      {{'C', 0xC0, 0x80, 'd'}, 4, "C\xC0\x80"
                                  "d"},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v'},
       22,
       "abcdefghijklmnopqrstuv"},
  };
  for (const Case& c : cases) {
    Bytes bytes(c.bytes);
    DataInput in(bytes.vector);
    XStringImpl<char> text = in.readString(c.length);
    EXPECT_STREQ(text.text, c.text);
    EXPECT_EQ(in.getPosition(), c.length);
  }
}

TEST(DataInput, ReadFully) {
  Bytes bytes({1, 2, 3, 4, 5});
  DataInput in(bytes.vector);
  unsigned char buffer[5] = {9, 9, 9, 9, 9};
  in.readFully(buffer, 0);
  EXPECT_EQ(in.getPosition(), 0);
  in.readUnsignedByte();
  in.readFully(buffer, 4);
  EXPECT_EQ(std::vector<int>(buffer, buffer + 5), (std::vector<int>{2, 3, 4, 5, 9}));
  EXPECT_EQ(in.getPosition(), 5);
}

TEST(DataInput, ReadingPastTheEndIsReported) {
  unsigned char buffer[16] = {};
  struct Case {
    std::vector<int> bytes;
    int skip;
    std::function<void(DataInput&)> read;
    const char* report;
    int positionAfter;
  } cases[] = {
      {{}, 0, [](DataInput& in) { in.readUnsignedByte(); }, "error at XVector:5: op=xvector::[] 0 0", 0},
      {{1}, 0, [](DataInput& in) { in.readUnsignedShort(); }, "op=xvector::[] 1 1", 1},
      {{1, 2, 3}, 0, [](DataInput& in) { in.readInt(); }, "op=xvector::[] 3 3", 3},
      {{1, 2, 3, 4, 5, 6, 7}, 0, [](DataInput& in) { in.readLong(); }, "op=xvector::[] 7 7", 7},
      {{1, 2, 3, 4}, 2, [](DataInput& in) { in.readInt(); }, "op=xvector::[] 4 4", 4},
      {{1, 2, 3}, 0, [&](DataInput& in) { in.readFully(buffer, 5); }, "op=xvector::[] 3 3", 3},
      {{'a', 'b'}, 1, [](DataInput& in) { in.readString(2); }, "op=xvector::[] 2 2", 2},
      // A length from a damaged file: reported the same way, nothing huge
      // allocated for it.
      {{'a', 'b'}, 0, [](DataInput& in) { in.readString(INT_MAX); }, "op=xvector::[] 2 2", 2},
  };
  for (const Case& c : cases) {
    Bytes bytes(c.bytes);
    DataInput in(bytes.vector);
    for (int i = 0; i < c.skip; i++) in.readUnsignedByte();
    EXPECT_AGENT_FAILURE(c.read(in), c.report);
    EXPECT_EQ(in.getPosition(), c.positionAfter) << c.report;
  }
  // What readFully copied before the end stays in the buffer.
  EXPECT_EQ(std::vector<int>(buffer, buffer + 4), (std::vector<int>{1, 2, 3, 0}));
}

TEST(DataInput, ArgumentChecks) {
  Bytes bytes({1, 2, 3});
  DataInput in(bytes.vector);
  unsigned char buffer[4];
  EXPECT_AGENT_FAILURE(in.readFully(nullptr, 1), "error at DataInput:38: assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(in.readFully(buffer, -1), "error at DataInput:39: assertion failed");
  EXPECT_AGENT_FAILURE(in.readString(-1), "error at DataInput:46: assertion failed");
  EXPECT_EQ(in.getPosition(), 0);
}

TEST(DataOutput, WritesEveryWidthBigEndian) {
  struct Case {
    std::function<void(DataOutput&)> write;
    std::vector<int> bytes;
  } cases[] = {
      {[](DataOutput& out) { out.writeUnsignedByte(0x1FF); }, {0xFF}},
      {[](DataOutput& out) { out.writeUnsignedShort(70000); }, {0x11, 0x70}},
      {[](DataOutput& out) { out.writeUnsignedShort(-1); }, {0xFF, 0xFF}},
      {[](DataOutput& out) { out.writeInt(1); }, {0x00, 0x00, 0x00, 0x01}},
      {[](DataOutput& out) { out.writeInt(INT_MIN); }, {0x80, 0x00, 0x00, 0x00}},
      {[](DataOutput& out) { out.writeLong(-2); }, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {[](DataOutput& out) { out.writeLong(6442450944L); }, {0, 0, 0, 1, 0x80, 0, 0, 0}},
      {[](DataOutput& out) {
         const unsigned char raw[3] = {7, 8, 9};
         out.write(raw, 3);
         out.write(raw, 0);
       },
       {7, 8, 9}},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    DataOutput out(bytes.vector);
    c.write(out);
    EXPECT_EQ(bytes.list(), c.bytes);
  }
}

TEST(DataOutput, AppendsAndGrowsTheVector) {
  Bytes bytes({0xCA, 0xFE});
  DataOutput out(bytes.vector);
  for (int i = 0; i < 9; i++) out.writeUnsignedByte(i);
  EXPECT_EQ(bytes.vector.length, 11);
  EXPECT_EQ(bytes.vector.capacity, 20);
  EXPECT_EQ(bytes.list(), (std::vector<int>{0xCA, 0xFE, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  const unsigned char raw[1] = {1};
  EXPECT_AGENT_FAILURE(out.write(nullptr, 1), "error at DataOutput:50: assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(out.write(raw, -1), "error at DataOutput:51: assertion failed");
  EXPECT_EQ(bytes.vector.length, 11);
}

TEST(DataInputOutput, RoundTrip) {
  struct Values {
    int u1, u2, i4;
    long i8;
  } values[] = {{0, 0, 0, 0},
                {255, 65535, -1, -1},
                {128, 32768, INT_MIN, LONG_MIN},
                {1, 1, INT_MAX, LONG_MAX},
                {0x7F, 0xCAFE, 0x12345678, 0x0123456789ABCDEFL}};
  Bytes bytes;
  DataOutput out(bytes.vector);
  const unsigned char tail[] = "modified utf-8 \xC0\x80 text";
  for (const Values& v : values) {
    out.writeUnsignedByte(v.u1);
    out.writeUnsignedShort(v.u2);
    out.writeInt(v.i4);
    out.writeLong(v.i8);
  }
  out.writeUnsignedShort(sizeof(tail) - 1);
  out.write(tail, sizeof(tail) - 1);
  EXPECT_EQ(bytes.vector.length, 5 * 15 + 2 + static_cast<int>(sizeof(tail) - 1));

  DataInput in(bytes.vector);
  for (const Values& v : values) {
    EXPECT_EQ(in.readUnsignedByte(), v.u1);
    EXPECT_EQ(in.readUnsignedShort(), v.u2);
    EXPECT_EQ(in.readInt(), v.i4);
    EXPECT_EQ(in.readLong(), v.i8);
  }
  int length = in.readUnsignedShort();
  XStringImpl<char> text = in.readString(length);
  EXPECT_STREQ(text.text, reinterpret_cast<const char*>(tail));
  EXPECT_EQ(in.getPosition(), bytes.vector.length);
  EXPECT_AGENT_FAILURE(in.readUnsignedByte(), "op=xvector::[]");
}

}  // namespace

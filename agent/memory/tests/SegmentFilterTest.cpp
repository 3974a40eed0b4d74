// The heap dump segments rewritten without the records of objects a
// predicate rejects: every kind of sub-record and object-info block,
// records larger than the buffers, buffers of every size from the smallest
// (a flush inside a length field), a segment that ends up empty, one whose
// length is unknown (all ones), the records after the segments moved up
// unchanged and the file cut to its new end; a file where nothing goes is
// left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "memory/SegmentFilter.h"

namespace kpxtest {
namespace {

std::string u1(int v) { return std::string(1, static_cast<char>(v)); }
std::string u2(int v) { return u1(v >> 8) + u1(v); }
std::string u4(unsigned int v) { return u2(static_cast<int>(v >> 16)) + u2(static_cast<int>(v & 0xFFFF)); }

// Flags 0x04 with a size and generation; 0x01 adds a persistent id, 0x02 an
// allocation site, 0x08 a long size.
std::string objectInfo(int flags) {
  std::string info = u1(0x04 | flags);
  info += (flags & 0x08) != 0 ? u4(0) + u4(40) : u4(40);
  info += u4(3);
  if ((flags & 0x01) != 0) info += u4(77);
  if ((flags & 0x02) != 0) info += u4(5) + u4(9) + u4(0) + u4(1234);
  return info;
}

struct Sub {
  int id;  // 0: never left out
  std::string bytes;
};

Sub instance(int id, int flags, int size) {
  return {id, u1(0x21) + objectInfo(flags) + u4(id) + u4(0) + u4(900) + u4(size) + std::string(size, '\x11')};
}
Sub objectArray(int id, int length) {
  return {id, u1(0x22) + objectInfo(0) + u4(id) + u4(0) + u4(length) + u4(901) + std::string(4 * length, '\x22')};
}
Sub primitiveArray(int id, int type, int width, int length) {
  return {id, u1(0x23) + objectInfo(0) + u4(id) + u4(0) + u4(length) + u1(type) + std::string(width * length, '\x33')};
}
Sub root(int id) { return {0, u1(0xFF) + u4(id) + u4(1) + u4(0) + u4(0) + u4(0) + u4(0)}; }
// Statics of every width, two instance fields.
Sub classDump(int id) {
  std::string body = u1(0x20) + objectInfo(0x01) + u4(id);
  for (int i = 0; i < 7; i++) body += u4(0);
  body += u4(16) + u2(0) + u2(4);
  body += u4(50) + u1(2) + u4(7);
  body += u4(51) + u1(4) + u1(1);
  body += u4(52) + u1(9) + u2(2);
  body += u4(53) + u1(11) + u4(0) + u4(4);
  body += u2(2) + u4(60) + u1(10) + u4(0) + u4(61) + u1(2) + u4(0);
  return {0, body};
}

std::string record(int tag, const std::string& body, bool unknownLength = false) {
  return u1(tag) + u4(0) + u4(unknownLength ? 0xFFFFFFFFU : static_cast<unsigned int>(body.size())) + body;
}

struct Layout {
  std::vector<std::vector<Sub>> segments;
  bool lastUnknownLength = false;
};

// The prefix, the segments and the records after them, without the subs
// whose id is in `gone`.
std::string fileOf(const Layout& layout, const std::set<int>& gone) {
  std::string file = "HEADER-BYTES" + record(0x01, u4(7) + "name");
  for (size_t s = 0; s < layout.segments.size(); s++) {
    std::string body;
    for (const Sub& sub : layout.segments[s]) {
      if (sub.id == 0 || gone.count(sub.id) == 0) body += sub.bytes;
    }
    file += record(0x1C, body, layout.lastUnknownLength && s + 1 == layout.segments.size() && gone.empty());
  }
  return file + record(0x2C, "") + record(0x25, u1(2) + u4(3) + "table");
}

std::set<int> ourGone;
bool keepUnlessGone(int id) { return ourGone.count(id) == 0; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(SegmentFilterTest, LeavesOutTheRejectedRecordsAndMovesTheRestUp) {
  Layout layout;
  layout.segments.push_back({classDump(100), instance(1, 0, 12), objectArray(2, 3), primitiveArray(3, 10, 4, 5),
                             root(1), instance(4, 0x03, 0), primitiveArray(5, 11, 8, 40), instance(6, 0x08, 4),
                             root(3)});
  layout.segments.push_back({instance(7, 0, 8), primitiveArray(8, 8, 1, 300), classDump(101)});
  layout.segments.push_back({instance(9, 0x02, 200), objectArray(10, 0)});
  Layout unknown = layout;
  unknown.lastUnknownLength = true;
  // A segment that shrinks after records moved up, its rest shorter than
  // the buffer: its length field is the last thing rewritten.
  Layout shortTail;
  shortTail.segments.push_back({instance(1, 0, 12), instance(2, 0, 40)});
  shortTail.segments.push_back({instance(3, 0, 4), objectArray(4, 2)});

  struct Case {
    const char* name;
    const Layout* layout;
    std::set<int> gone;
  };
  const Case cases[] = {
      {"nothing goes", &layout, {}},
      {"the first object", &layout, {1}},
      {"objects of every kind", &layout, {2, 3, 4, 6}},
      {"larger than the buffers", &layout, {5, 8}},
      {"the last record", &layout, {10}},
      {"a whole segment's objects", &layout, {9, 10}},
      {"a segment of unknown length", &unknown, {2, 10}},
      {"a short segment after a move", &shortTail, {1, 4}},
  };
  char pattern[] = "/tmp/kpx-segment-filter-XXXXXX";
  std::string directory = mkdtemp(pattern);
  std::string path = directory + "/dump.snp";
  // Each size from the smallest that holds an object record's head: the
  // buffer's flushes then fall at every place, a length field too.
  std::vector<int> bufferSizes = {1 << 20};
  for (int size = 50; size <= 200; size++) bufferSizes.push_back(size);
  for (int bufferSize : bufferSizes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " buffer " + std::to_string(bufferSize));
      std::string before = fileOf(*c.layout, {});
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << before;
      }
      int fd = open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ourGone = c.gone;
      size_t firstSegment = before.find(u1(0x1C) + u4(0));
      SegmentFilter filter(fd, static_cast<long>(firstSegment), keepUnlessGone, bufferSize);
      XStringImpl<char> error = filter.run();
      close(fd);
      EXPECT_STREQ(error.text, "");
      EXPECT_EQ(filter.recordsLeftOut(), static_cast<long>(c.gone.size()));
      std::string after = readAll(path);
      EXPECT_EQ(after.size(), fileOf(*c.layout, c.gone).size());
      EXPECT_TRUE(after == fileOf(*c.layout, c.gone));
    }
  }
  unlink(path.c_str());
  rmdir(directory.c_str());
}

// A sub-record tag no segment holds is a failure, not a guess.
TEST(SegmentFilterTest, AnUnknownSubRecordFailsTheRewrite) {
  char pattern[] = "/tmp/kpx-segment-filter-XXXXXX";
  std::string directory = mkdtemp(pattern);
  std::string path = directory + "/dump.snp";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << record(0x1C, instance(1, 0, 4).bytes + u1(0x42) + u4(0));
  }
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ourGone = {1};
  SegmentFilter filter(fd, 0, keepUnlessGone);
  EXPECT_STRNE(filter.run().text, "");
  close(fd);
  unlink(path.c_str());
  rmdir(directory.c_str());
}

}  // namespace
}  // namespace kpxtest

// Paged, presized and iterated int arrays: pages on first write only, the
// default value, 64-bit items, index failures and the presized log lines.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "LogLines.h"
#include "agent/foundation/tests/LogCapture.h"
#include "analysis/BigIntArray64.h"
#include "analysis/RefTable.h"

namespace {

int pageCount(const BigIntArray64& array) {
  int count = 0;
  for (int i = 0; i < array.pages.length; i++) count += array.pages.items[i] != nullptr;
  return count;
}

TEST(BigIntArray64Test, PagesAppearOnFirstWriteOnly) {
  BigIntArray64 array("x");
  EXPECT_EQ(array.get(0), 0);
  EXPECT_EQ(array.get(2147483647), 0);
  EXPECT_EQ(pageCount(array), 0);

  array.set(1048576, 9);
  EXPECT_EQ(pageCount(array), 1);
  EXPECT_NE(array.pages[1], nullptr);
  EXPECT_EQ(array.get(1048576), 9);
  EXPECT_EQ(array.get(1048577), 0);
  EXPECT_EQ(array.get(0), 0);
  EXPECT_EQ(pageCount(array), 1);
}

TEST(BigIntArray64Test, NewPagesTakeTheDefaultValue) {
  BigIntArray64 array("at");
  array.defaultValue = -1;
  array.set(5, 7);
  EXPECT_EQ(array.get(5), 7);
  EXPECT_EQ(array.get(4), -1);
  EXPECT_EQ(array.get(6), -1);
  EXPECT_EQ(array.get(1048575), -1);
  EXPECT_EQ(array.get(1048576), -1);  // page never made
}

TEST(BigIntArray64Test, LongItemsTakeTwoElementsHighFirst) {
  BigIntArray64 array("ats");
  EXPECT_EQ(array.getLong(3), 0);
  array.setLong(3, (1L << 32) + 5);
  EXPECT_EQ(array.get(6), 1);
  EXPECT_EQ(array.get(7), 5);
  EXPECT_EQ(array.getLong(3), (1L << 32) + 5);
  array.setLong(0x3FFFFFFF, -2);
  EXPECT_EQ(array.getLong(0x3FFFFFFF), -2);
  EXPECT_EQ(array.get(2147483646), -1);
  EXPECT_EQ(array.get(2147483647), -2);
}

TEST(BigIntArray64Test, BadIndexesFailInsteadOfWrapping) {
  struct Case {
    const char* what;
    std::function<void(BigIntArray64&)> action;
    const char* report;
  } cases[] = {
      {"set -1", [](BigIntArray64& a) { a.set(-1, 1); }, "error at BigIntArray64:36: assertion failed"},
      {"setLong 2^30", [](BigIntArray64& a) { a.setLong(1073741824, 1); }, "error at BigIntArray64:36: assertion failed"},
      {"setLong -1", [](BigIntArray64& a) { a.setLong(-1, 1); }, "error at BigIntArray64:36: assertion failed"},
      {"get of a negative page", [](BigIntArray64& a) { a.get(-1048577); }, "op=xvector::get -1 "},
      {"get just below 0", [](BigIntArray64& a) { a.get(-1); }, "op=xvector::get 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BigIntArray64 array("x");
    std::string report = kpxtest::failureReport([&] { c.action(array); });
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    EXPECT_EQ(pageCount(array), 0);
  }
}

TEST(BigIntArray64Test, PresizedArrayLogsSizeAndMegabytes) {
  struct Case {
    int size;
    const char* sizeLine;
  } cases[] = {
      {0, "BIA_P=t size=0 (0 MB)"},
      {100, "BIA_P=t size=100 (0 MB)"},
      {262143, "BIA_P=t size=262143 (0 MB)"},
      {262144, "BIA_P=t size=262144 (1 MB)"},
      {1048576, "BIA_P=t size=1048576 (4 MB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string log = kpxtest::logAppendedBy([&] {
      BigIntArray64Presized array("t", c.size);
      EXPECT_EQ(array.size, c.size);
      for (int i = 0; i < c.size; i++) ASSERT_EQ(array[i], 0) << i;
    });
    std::vector<logtest::LogLine> lines = logtest::logLines(log);
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_EQ(lines[0].text, c.sizeLine);
    EXPECT_EQ(lines[1].text, "BIA_P=t done");
    EXPECT_TRUE(lines[0].withStats && lines[1].withStats) << log;
  }
}

TEST(BigIntArray64Test, PresizedNegativeSizeFailsTheAllocation) {
  EXPECT_THROW(BigIntArray64Presized("t", -1), std::bad_array_new_length);
}

TEST(BigIntArray64Test, IteratorCrossesPagesAndReadsMissingPagesAsZero) {
  RefTable table("it", 2);
  table.createRefs(1, 1048570);
  table.createRefs(0, 10);  // elements 1,048,570 to 1,048,579
  for (int j = 0; j < 6; j++) table.setRef(0, 100 + j, j);
  ASSERT_EQ(table.targets.pages.length, 1);

  BigIntArrayIterator64 it;
  table.initReferenceIterator(&it, 0);
  std::vector<int> seen;
  std::vector<int*> pages;
  while (it.hasNext()) {
    seen.push_back(it.next());
    if (pages.empty() || pages.back() != it.page) pages.push_back(it.page);
  }
  EXPECT_EQ(seen, (std::vector<int>{100, 101, 102, 103, 104, 105, 0, 0, 0, 0}));
  EXPECT_EQ(pages, (std::vector<int*>{table.targets.pages[0], nullptr}));

  // Once the second page exists the same run reads it.
  table.setRef(0, 7, 9);
  table.initReferenceIterator(&it, 0);
  int last = 0;
  while (it.hasNext()) last = it.next();
  EXPECT_EQ(last, 7);
}

TEST(BigIntArray64Test, VectorClearKeepsPagesAndOverwrites) {
  BigIntVector64 vector("front");
  vector.add(4);
  vector.add(5);
  EXPECT_EQ(vector.size(), 2);
  vector.clear();
  EXPECT_EQ(vector.size(), 0);
  EXPECT_EQ(pageCount(vector.array), 1);
  EXPECT_EQ(vector.get(1), 5);
  vector.add(6);
  EXPECT_EQ(vector.size(), 1);
  EXPECT_EQ(vector.get(0), 6);
}

}  // namespace

// The reference table: ranges in announcement order, private blocks past
// 2^31 - 1 references or after a new count, and its failures.
#include <gtest/gtest.h>

#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "analysis/RefTable.h"

namespace {

std::vector<int> references(RefTable& table, int obj) {
  std::vector<int> out;
  BigIntArrayIterator64 it;
  table.initReferenceIterator(&it, obj);
  while (it.hasNext()) out.push_back(it.next());
  return out;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(RefTableTest, NewTableHasNoReferences) {
  RefTable table("r", 4);
  for (int obj = 0; obj < 4; obj++) {
    EXPECT_EQ(table.getRefCount(obj), 0);
    EXPECT_TRUE(references(table, obj).empty());
  }
  EXPECT_EQ(table.totalRefs, 0);
}

TEST(RefTableTest, RangesFollowTheAnnouncementOrder) {
  RefTable table("r", 10);
  table.createRefs(5, 3);
  table.createRefs(7, 2);
  EXPECT_EQ(table.startsAndCounts[10], 0);
  EXPECT_EQ(table.startsAndCounts[14], 3);
  EXPECT_EQ(table.totalRefs, 5);
  table.setRef(5, 8, 0);
  table.setRef(5, 9, 2);  // slot 1 never set
  table.setRef(7, 1, 0);
  table.setRef(7, 2, 1);
  EXPECT_EQ(references(table, 5), (std::vector<int>{8, 0, 9}));
  EXPECT_EQ(references(table, 7), (std::vector<int>{1, 2}));
  EXPECT_EQ(table.getRef(5, 1), 0);
  EXPECT_EQ(table.targets.get(4), 2);
}

TEST(RefTableTest, BlocksPastTwoToTheThirtyOneReferences) {
  RefTable table("r", 6);
  std::string log = kpxtest::logAppendedBy([&] {
    table.createRefs(1, 2147483640);
    table.createRefs(2, 7);  // still fits: elements up to 2^31 - 1
    table.createRefs(3, 8);
    table.createRefs(4, 9);
  });
  EXPECT_EQ(table.startsAndCounts[4], 2147483640);
  EXPECT_EQ(table.startsAndCounts[6], -1);
  EXPECT_EQ(table.startsAndCounts[8], -2);
  EXPECT_EQ(table.totalRefs, 2147483647);
  EXPECT_EQ(count(log, "with extraRefs\n"), 1) << log;

  // Block slots read 0 until the block is made by the first store.
  EXPECT_TRUE(references(table, 3).empty());
  EXPECT_EQ(table.getRef(3, 4), 0);
  table.setRef(3, 11, 7);
  table.setRef(3, 12, 0);
  EXPECT_EQ(references(table, 3), (std::vector<int>{12, 0, 0, 0, 0, 0, 0, 11}));
  EXPECT_EQ(table.getRef(3, 7), 11);

  // The last paged elements work; a slot past 2^31 - 1 fails instead of
  // wrapping to element 0.
  table.setRef(2, 33, 6);
  EXPECT_EQ(table.getRef(2, 6), 33);
  EXPECT_AGENT_FAILURE(table.setRef(2, 34, 8), "assertion failed");
  EXPECT_EQ(table.targets.pages[0], nullptr);
}

TEST(RefTableTest, NewRefCountMovesToAFreshBlock) {
  RefTable table("r", 4);
  table.createRefs(1, 2);
  table.setRef(1, 3, 0);
  table.setRef(1, 2, 1);
  table.setNewRefCount(1, 3);
  EXPECT_EQ(table.getRefCount(1), 3);
  EXPECT_EQ(table.startsAndCounts[2], -1);
  EXPECT_EQ(references(table, 1), (std::vector<int>{}));  // block not made yet
  table.setRef(1, 2, 2);
  EXPECT_EQ(references(table, 1), (std::vector<int>{0, 0, 2}));

  // Again: same block number, contents dropped.
  table.setNewRefCount(1, 1);
  EXPECT_EQ(table.startsAndCounts[2], -1);
  EXPECT_EQ(table.getRef(1, 0), 0);
  table.setRef(1, 3, 0);
  EXPECT_EQ(references(table, 1), (std::vector<int>{3}));
  EXPECT_EQ(table.totalRefs, 2);  // the old range stays used
}

TEST(RefTableTest, Failures) {
  struct Case {
    const char* what;
    std::function<void()> action;
    const char* report;
  } cases[] = {
      {"store into a block of no references",
       [] {
         RefTable table("r", 3);
         table.setNewRefCount(2, 0);
         table.setRef(2, 1, 0);
       },
       "error at XAllocator:13: assertion failed"},
      {"one object too many", [] { RefTable table("r", 1073741823); },
       "error at RefTable:10: RefTable is too large, size=1073741823"},
      {"far too many", [] { RefTable table("r", 2147483647); },
       "error at RefTable:10: RefTable is too large, size=2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string report = kpxtest::failureReport(c.action);
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
  }
}

TEST(RefTableTest, TooLargeTableAllocatesNothing) {
  std::string log = kpxtest::logAppendedBy([] {
    try {
      RefTable table("r", 1073741823);
    } catch (const KPXRuntimeException&) {
    }
  });
  EXPECT_EQ(log.find("BIA_P="), std::string::npos) << log;
}

}  // namespace

// Filter::applyFilters: the wall-time bits of a method record from the
// filters in force, and the restamp only when the flags change.
#include "agent/db/tests/DBTestSupport.h"
#include "startup/Filter.h"

namespace kpxtest {
namespace {

class FilterTest : public DBTest {
 protected:
  void TearDown() override {
    Filter::ourWallTimeFilters.clear();
    Filter::ourAlwaysWallTime = false;
    DBTest::TearDown();
  }

  MethodRecord* record(int flags) {
    MethodRecord* r = db()->methodTable->getRecord(ownLineNumberMethod, false);
    r->flags = flags;
    r->stamp = 1;
    return r;
  }
};

TEST_F(FilterTest, FlagsFromTheFiltersInForce) {
  char ownClass[] = "own";
  char otherClass[] = "java.*";
  Filter matching = {ownClass, nullptr, nullptr, 1};
  Filter other = {otherClass, nullptr, nullptr, 1};
  struct Case {
    const char* what;
    bool always;
    std::vector<Filter*> filters;
    int before;
    int after;
  };
  const std::vector<Case> cases = {
      {"no filters clear the wall-time and adaptive bits", false, {}, 0x4 | 0x100 | 0x200 | 0x400 | 0x840, 0x840},
      {"already clear: the stamp stays", false, {}, 0x800, 0x800},
      {"all methods in wall time", true, {}, 0x200, 0x104},
      {"an accepting filter", false, {&other, &matching}, 0x100, 0x4},
      {"no accepting filter", false, {&other}, 0x4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Filter::ourAlwaysWallTime = c.always;
    Filter::ourWallTimeFilters.clear();
    for (Filter* f : c.filters) Filter::ourWallTimeFilters.push(f);
    MethodRecord* r = record(c.before);
    db()->currentStamp = 5;
    Filter::applyFilters(db(), r);
    EXPECT_EQ(r->flags, c.after);
    EXPECT_EQ(r->stamp, c.before == c.after ? 1 : 5);
  }
}

TEST_F(FilterTest, Assertions) {
  MethodRecord* r = record(0);
  std::string report = failureReport([&] { Filter::applyFilters(nullptr, r); });
  EXPECT_NE(report.find("error at Filter:156: assertion failed: value is NULL"), std::string::npos) << report;
  Filter exclusive = {nullptr, nullptr, nullptr, 2};
  Filter::ourWallTimeFilters.push(&exclusive);
  report = failureReport([&] { Filter::applyFilters(db(), r); });
  EXPECT_NE(report.find("error at Filter:164: assertion failed"), std::string::npos) << report;
}

}  // namespace
}  // namespace kpxtest

// Method filters from specifications: what a filter matches, the wall-time
// filters in force and the method flags they set, invalid specifications,
// and class-name filters with inclusive and exclusive lines.
#include "agent/db/tests/DBTestSupport.h"
#include "startup/ClassNameFilter.h"
#include "startup/Filter.h"

namespace kpxtest {
namespace {

XStringImpl<char> x(const char* text) { return XStringImpl<char>(text); }

// Specification lines as a reload takes them.
struct Lines {
  XVectorSafe<XStringImpl<char> > list;
  Lines(std::initializer_list<const char*> texts) {
    for (const char* text : texts) list.push(XStringImpl<char>(text));
  }
};

class MethodFilterTest : public DBTest {
 protected:
  void TearDown() override {
    XVectorSafe<XStringImpl<char> > none;
    Filter::reloadFilters(&none);
    DBTest::TearDown();
  }

  int method(const char* className, const char* name, const char* parameters) {
    return XMethod::getByName(x(className), x(name), x(parameters), x("void"), x(""), false);
  }
  MethodRecord* record(int index) { return ourMethodTable->getRecord(index, false); }
};

TEST_F(MethodFilterTest, WhatASpecificationMatches) {
  struct Case {
    const char* spec;
    const char* className;
    const char* methodName;
    const char* parameters;
    bool accepted;
  };
  const Case cases[] = {
      {"java.lang.Thread", "java.lang.Thread", "run", "()", true},
      {"java.lang.Thread", "java.lang.ThreadGroup", "run", "()", false},
      {"java.lang.Thread*", "java.lang.ThreadGroup", "run", "()", true},
      {"com.a.*", "com.a.b.c.D", "x", "(int)", true},
      {"java.lang.Thread : sleep(*)", "java.lang.Thread", "sleep", "(long, int)", true},
      {"java.lang.Thread : sleep(*)", "java.lang.Thread", "sleep", "(long)", true},
      {"java.lang.Thread : sleep(*)", "java.lang.Thread", "yield", "()", false},
      {"java.io.RandomAccessFile : read()", "java.io.RandomAccessFile", "read", "()", true},
      {"java.io.RandomAccessFile : read()", "java.io.RandomAccessFile", "read", "(byte[])", false},
      {"java.io.RandomAccessFile : readBytes(byte[], int, int)", "java.io.RandomAccessFile", "readBytes",
       "(byte[], int, int)", true},
  };
  for (const Case& c : cases) {
    Filter* filter = createFilter(x(c.spec), 1);
    ASSERT_NE(filter, nullptr) << c.spec;
    EXPECT_EQ(filter->accept(x(c.className), x(c.methodName), x(c.parameters)), c.accepted)
        << c.spec << " / " << c.className << "." << c.methodName << c.parameters;
    Filter::release(filter);
  }
  Filter* any = createFilter(x("*"), 1);
  EXPECT_EQ(any->classPattern, nullptr);
  EXPECT_EQ(any->methodPattern, nullptr);
  EXPECT_STREQ(any->signaturePattern, "(*)");
  Filter::release(any);
}

TEST_F(MethodFilterTest, InvalidSpecificationsAreLoggedAndSkipped) {
  std::string log;
  Filter* filter = nullptr;
  log = logAppendedBy([&] { filter = createFilter(x("a.B:foo"), 1); });
  EXPECT_EQ(filter, nullptr);
  EXPECT_NE(log.find("warning: invalid filter specification 'a.B:foo': invalid pattern syntax, must be "
                     "<class>:<method>(<params>)"),
            std::string::npos)
      << log;
  Lines specs({"a.B:foo", "a.C"});
  log = logAppendedBy([&] { Filter::reloadFilters(&specs.list); });
  EXPECT_EQ(Filter::ourWallTimeFilters.length, 1);
  EXPECT_NE(log.find("'a.B:foo'"), std::string::npos);
}

TEST_F(MethodFilterTest, WallTimeFlagsFromReloads) {
  int sleep = method("java.lang.Thread", "sleep", "(long)");
  int group = method("java.lang.ThreadGroup", "list", "()");
  int own = ownLineNumberMethod;
  db()->currentStamp = 10;
  Lines star({"*"});
  Filter::reloadFilters(&star.list);
  EXPECT_TRUE(Filter::ourAlwaysWallTime);
  EXPECT_EQ(record(sleep)->flags & 0x104, 0x104);
  EXPECT_EQ(record(own)->flags & 0x104, 0x104);
  EXPECT_EQ(record(sleep)->stamp, 10);

  db()->currentStamp = 11;
  Lines mixed({"*", "java.lang.Thread"});
  Filter::reloadFilters(&mixed.list);
  EXPECT_FALSE(Filter::ourAlwaysWallTime) << "\"*\" next to another line";
  EXPECT_EQ(record(sleep)->flags & 0x104, 0x4);
  EXPECT_EQ(record(group)->flags & 0x104, 0x4) << "any method with a parenthesised parameter list";

  db()->currentStamp = 12;
  Lines thread({"java.lang.Thread : sleep(*)"});
  Filter::reloadFilters(&thread.list);
  EXPECT_EQ(record(sleep)->flags & 0x104, 0x4);
  EXPECT_EQ(record(sleep)->stamp, 11) << "unchanged flags keep the stamp";
  EXPECT_EQ(record(group)->flags & 0x104, 0);
  EXPECT_EQ(record(group)->stamp, 12);
  int later = method("java.lang.Thread", "sleep", "(long, int)");
  EXPECT_EQ(record(later)->flags & 0x4, 0x4) << "new records get the filters in force";

  db()->currentStamp = 13;
  record(group)->flags |= 0x600;
  XVectorSafe<XStringImpl<char> > none;
  Filter::reloadFilters(&none);
  EXPECT_EQ(record(sleep)->flags & 0x704, 0);
  EXPECT_EQ(record(group)->flags & 0x704, 0);
  EXPECT_EQ(record(sleep)->stamp, 13);
  EXPECT_EQ(record(own)->stamp, 12) << "already clear since the third reload";
  EXPECT_AGENT_FAILURE(Filter::reloadFilters(nullptr), "assertion failed: value is NULL");
}

TEST_F(MethodFilterTest, ClassNameFilters) {
  struct Case {
    const char* text;
    const char* className;
    bool filtered;
  };
  const Case cases[] = {
      {"", "a.b.C", false},
      {"a.b.*\n+a.b.Keep", "a.b.C", true},
      {"a.b.*\n+a.b.Keep", "a.b.Keep", false},
      {"+a.b.Keep\na.b.*", "a.b.Keep", false},
      {"a.b.*\n+\n", "a.b.C", true},
      {"+a.b.C\n+a.b.D", "a.b.C", false},
      {"+a.b.C\n+a.b.D", "x.Y", false},
      {"# comment\n  a.b.C  \n", "a.b.C", true},
      {"a.b.C:bad\na.b.C:run()", "a.b.C", true},
  };
  for (const Case& c : cases) {
    ClassNameFilter filter(x(c.text));
    EXPECT_EQ(filter.isFilteredMethod(x(c.className), x("run"), x("()")), c.filtered) << c.text << " / " << c.className;
  }
  ClassNameFilter plusOnly(x("+"));
  EXPECT_EQ(plusOnly.filters.length, 0);
  ClassNameFilter kinds(x("a.B\n+c.D"));
  ASSERT_EQ(kinds.filters.length, 2);
  EXPECT_EQ(kinds.filters[0]->kind, 2);
  EXPECT_EQ(kinds.filters[1]->kind, 3);
}

}  // namespace
}  // namespace kpxtest

// Code points: the bare, packed and table forms, decoding, and one
// "code_point" row per (method, line) pair.
#include "agent/cpu/tests/CpuTestSupport.h"

namespace kpxtest {
namespace {

class CodePointsTest : public CpuTest {};

TEST_F(CodePointsTest, Forms) {
  struct Case {
    int method;
    int line;
    unsigned expected;  // 0: the table form
  };
  const Case cases[] = {
      {12, 5, 0xC028000Cu}, {0x7FFFF, 1, 0xC00FFFFFu}, {77, 0, 77u}, {77, -1, 77u},          {1, 2047, 0xFFF80001u},
      {12, 2048, 0},        {0x80000, 5, 0},           {0, 0, 0},    {0x80000, 0, 0x80000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << "," << c.line);
    int cp = CodePointStorage::getCodePoint(c.method, c.line);
    if (c.expected != 0) {
      EXPECT_EQ(static_cast<unsigned>(cp), c.expected);
      EXPECT_FALSE(CodePointStorage::isTableForm(cp));
    } else {
      EXPECT_TRUE(CodePointStorage::isTableForm(cp));
      EXPECT_EQ(CodePointStorage::getCodePoint(c.method, c.line), cp) << "stable on repeat";
    }
    EXPECT_EQ(CodePointStorage::getMethod(cp), c.method);
    EXPECT_EQ(CodePointStorage::getLine(cp), c.line < 1 ? 0 : c.line);
  }
}

TEST_F(CodePointsTest, TableRowsAreMadeOncePerPairAndStamped) {
  db()->currentStamp = 7;
  int a = CodePointStorage::getCodePoint(12, 2048);
  int b = CodePointStorage::getCodePoint(0x80000, 5);
  EXPECT_EQ(static_cast<unsigned>(a), 0x80000001u);
  EXPECT_EQ(static_cast<unsigned>(b), 0x80000002u);
  db()->currentStamp = 9;
  EXPECT_EQ(CodePointStorage::getCodePoint(12, 2048), a);
  CodePointRecord* row = db()->codePointTable->getRecord(1, false);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->stamp, 7);
  EXPECT_EQ(row->method, 12);
  EXPECT_EQ(row->line, 2048);
  EXPECT_EQ(db()->codePointTable->pool.nextIndex(), 3);
}

TEST_F(CodePointsTest, TableFormWithoutDatabaseFails) {
  DB* saved = ourDB;
  ourDB = nullptr;
  EXPECT_AGENT_FAILURE(CodePointStorage::getCodePoint(12, 4000), "db is NULL");
  ourDB = saved;
  EXPECT_EQ(ourMethodAndLine2CodePoint->get(CodePointStorage::key(12, 4000), 0), 0);
}

}  // namespace
}  // namespace kpxtest

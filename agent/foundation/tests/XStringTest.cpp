// The agent's string: storage and growth, number texts, splitting, searching,
// comparison, wildcard matching, and the failure report of every check.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "LogCapture.h"
#include "foundation/XString.h"

using XS = XStringImpl<char>;

namespace {

std::string str(const XS& s) { return std::string(s.text, s.length); }

TEST(XString, InlineUpToNineteenCharactersExactHeapOtherwise) {
  XS empty;
  EXPECT_EQ(empty.capacity, 20);
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.text, empty.inlineBuffer);
  for (int i = 0; i < 20; i++) EXPECT_EQ(empty.inlineBuffer[i], 0);

  XS nineteen("abcdefghijklmnopqrs");
  EXPECT_EQ(nineteen.capacity, 20);
  EXPECT_EQ(nineteen.text, nineteen.inlineBuffer);

  XS twenty("abcdefghijklmnopqrst");
  EXPECT_EQ(twenty.capacity, 21);
  EXPECT_NE(twenty.text, twenty.inlineBuffer);

  XS grown("abcdefghijklmnopqrs");
  grown.appendChar('t');
  EXPECT_EQ(grown.capacity, 40);
  EXPECT_EQ(str(grown), "abcdefghijklmnopqrst");
  EXPECT_EQ(grown.text[grown.length], 0);

  XS copy(grown);
  EXPECT_EQ(copy.capacity, 21);
  EXPECT_NE(copy.text, grown.text);
}

TEST(XString, AppendingOneCharacterAtATimeDoublesTheCapacity) {
  XS s;
  int expected[] = {20, 40, 80, 160};
  int step = 0;
  for (int i = 0; i < 150; i++) {
    s.appendChar('x');
    while (s.length + 1 > expected[step]) step++;
    EXPECT_EQ(s.capacity, expected[step]) << "at length " << s.length;
  }
}

TEST(XString, GrowthRule) {
  struct Case {
    int oldCapacity, required, expected;
  } cases[] = {
      {20, 21, 40},
      {20, 100, 100},
      {40, 41, 80},
      {1 << 30, (1 << 30) + 1, INT_MAX},  // doubling overflows
      {INT_MAX, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(XS::nextCapacity(c.oldCapacity, c.required), c.expected);
}

TEST(XString, ConcatenationAllocatesOnce) {
  XS a("0123456789");
  XS b("0123456789");
  XS small = a + "x";
  EXPECT_EQ(small.capacity, 20);
  XS joined = a + b;
  EXPECT_EQ(joined.capacity, 40);
  EXPECT_EQ(str(joined), "01234567890123456789");
  XS longer = joined + joined + joined;
  EXPECT_EQ(longer.capacity, 61);
  EXPECT_EQ(str(a), "0123456789");
}

TEST(XString, AppendingItselfSurvivesTheBufferMoving) {
  XS s("0123456789abcdefghi");
  s.append(s);
  EXPECT_EQ(str(s), "0123456789abcdefghi0123456789abcdefghi");
  XS t("abc");
  t = t.text + 1;
  EXPECT_EQ(str(t), "bc");
}

TEST(XString, AssignmentChoosesAnExactCapacity) {
  XS s;
  for (int i = 0; i < 30; i++) s.appendChar('a');
  EXPECT_EQ(s.capacity, 40);
  XS small("abc");
  s = small;
  EXPECT_EQ(s.capacity, 20);
  EXPECT_EQ(str(s), "abc");
  s = s;
  EXPECT_EQ(str(s), "abc");
  s = "abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(s.capacity, 27);
}

TEST(XString, DecimalTexts) {
  struct Case {
    long value;
    const char* expected;
  } cases[] = {{0, "0"}, {7, "7"}, {-1, "-1"}, {1234567890123L, "1234567890123"},
               {LONG_MAX, "9223372036854775807"}, {LONG_MIN, "-9223372036854775808"}};
  for (const Case& c : cases) {
    EXPECT_EQ(str(XS(c.value)), c.expected);
    XS appended("n=");
    appended.appendLong(c.value);
    EXPECT_EQ(str(appended), std::string("n=") + c.expected);
  }
}

TEST(XString, NanosAsMs) {
  struct Case {
    long nanos;
    const char* expected;
  } cases[] = {{999999, "0ms"},     {-999999, "0ms"}, {-1000000, "-1ms"},
               {2500000, "2ms"},    {0, "0ms"},       {LONG_MIN, "-9223372036854ms"}};
  for (const Case& c : cases) {
    XS s;
    s.appendNanosAsMs(c.nanos);
    EXPECT_EQ(str(s), c.expected) << c.nanos;
  }
}

TEST(XString, FormatLong) {
  struct Case {
    long value;
    int width;
    char fill;
    const char* expected;
  } cases[] = {{7, 3, '0', "007"},     {123, 2, '0', "123"}, {-5, 4, '0', "00-5"}, {0, 1, ' ', "0"},
               {42, 5, ' ', "   42"}, {LONG_MIN, 1, '0', "-9223372036854775808"}};
  for (const Case& c : cases) EXPECT_EQ(str(XS::formatLong(c.value, c.width, c.fill)), c.expected);
  EXPECT_AGENT_FAILURE(XS::formatLong(1, 0, '0'), "error at XString:135: assertion failed");
  EXPECT_AGENT_FAILURE(XS::formatLong(1, -3, '0'), "error at XString:135: assertion failed");
}

TEST(XString, SplitAtASetOfSeparators) {
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b,", ",", {"a", "b"}},  {"a;b,c", ",;", {"a", "b", "c"}}, {"abc", "", {"abc"}},
      {"", ",", {}},               {",,,", ",", {}},                 {",x", ",", {"x"}},
      {"x", ",", {"x"}},
  };
  for (const Case& c : cases) {
    XVectorSafe<XS> out;
    out.push("before");
    XS(c.text).split(c.separators, out);
    ASSERT_EQ(out.length, static_cast<int>(c.pieces.size()) + 1) << c.text;
    EXPECT_EQ(str(out[0]), "before");
    for (size_t i = 0; i < c.pieces.size(); i++) EXPECT_EQ(str(out[static_cast<int>(i) + 1]), c.pieces[i]) << c.text;
  }
}

TEST(XString, Substring) {
  XS s("abcdef");
  EXPECT_EQ(str(s.substring(2, 2)), "");
  EXPECT_EQ(str(s.substring(0, s.length)), "abcdef");
  EXPECT_EQ(str(s.substring(1, 4)), "bcd");
  XS longText("0123456789012345678901234567890123456789");
  EXPECT_EQ(longText.substring(0, 25).capacity, 26);
}

TEST(XString, SearchAndAffixes) {
  EXPECT_EQ(XS("").indexOf(""), 0);
  EXPECT_EQ(XS("abc").indexOf(""), 0);
  EXPECT_EQ(XS("ab").indexOf("abc"), -1);
  EXPECT_EQ(XS("xabcabc").indexOf("abc"), 1);
  EXPECT_EQ(XS("abc").indexOf("c"), 2);

  EXPECT_TRUE(XS::endsWith("", ""));
  EXPECT_TRUE(XS::endsWith("abc", ""));
  EXPECT_FALSE(XS::endsWith("bc", "abc"));
  EXPECT_TRUE(XS::endsWith("abc", "bc"));

  EXPECT_TRUE(XS("abc").startsWith(""));
  EXPECT_TRUE(XS("abc").startsWith("ab"));
  EXPECT_FALSE(XS("ab").startsWith("abc"));

  EXPECT_EQ(str(XS("a/B.class").cutPostfix(".class")), "a/B");
  EXPECT_EQ(str(XS("a/B").cutPostfix(".class")), "a/B");
  EXPECT_EQ(str(XS("tool.JAR").cutPostfix(".jar")), "tool.JAR");
}

TEST(XString, ParseLongExt) {
  struct Case {
    const char* text;
    long value;
    bool error;
  } cases[] = {{"", 0, true},      {"-", 0, true},      {"-42", -42, false},
               {"4 2", 4, true},   {"12x", 12, true},   {"0", 0, false},
               {"-12x", -12, true}, {"9223372036854775807", LONG_MAX, false}};
  for (const Case& c : cases) {
    bool error = !c.error;
    EXPECT_EQ(XS::parseLongExt(c.text, &error), c.value) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(XS::parseLongExt(c.text, nullptr), c.value);
  }
}

TEST(XString, ComparisonStopsAtTheFirstNul) {
  XS ab("ab");
  const char bytes[] = {'a', 'b', 0, 'c'};
  XS withNul(bytes, 4);
  EXPECT_EQ(withNul.length, 4);
  EXPECT_TRUE(ab == withNul);
  EXPECT_TRUE(withNul == "ab");
  EXPECT_FALSE(withNul != "ab");
  EXPECT_TRUE(ab != "abc");
}

TEST(XString, LowerCaseAndCharAt) {
  XS s("MiXeD.JAR");
  s.toLowerCaseMe();
  EXPECT_EQ(str(s), "mixed.jar");
  EXPECT_EQ(s.charAt(0), 'm');
  EXPECT_EQ(s.charAt(8), 'r');
}

TEST(XString, BoundedCopyAndDouble) {
  char field[6];
  XS::copyToCharArray(field, "abcdefgh", 5);
  EXPECT_STREQ(field, "abcde");
  XS::copyToCharArray(field, "ab", 5);
  EXPECT_STREQ(field, "ab");
  EXPECT_DOUBLE_EQ(XS::parseDouble("2.5"), 2.5);
  EXPECT_DOUBLE_EQ(XS::parseDouble("x"), 0.0);
}

TEST(XString, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {nullptr, "anything", true}, {"", "", true},         {"", "a", false},          {"*", "", true},
      {"a?c", "abc", false},       {"*Test", "MyTest", true}, {"com.*.Foo", "com.a.b.Foo", true},
      {"abc", "ABC", false},       {"a*b", "ab", true},    {"a*b", "axxb", true},     {"a*b", "axxbc", false},
      {"**a", "xa", true},         {"a**", "a", true},     {"*a*b*c*", "xaybzc", true}, {"*a*b*c*", "xaybz", false},
      {"a*", "b", false},          {"*.*", "a.b.c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.matches) << (c.pattern ? c.pattern : "null") << " " << c.text;
  }
  EXPECT_TRUE(wildcardMatchXS(XS("com.*"), XS("com.x")));
}

TEST(XString, EveryCheckReportsItsLine) {
  XS s("abc");
  const char* nullText = nullptr;
  struct Case {
    std::function<void()> misuse;
    const char* report;
  } cases[] = {
      {[&] { XS x(nullText); }, "error at XString:108: assertion failed"},
      {[&] { XS x(nullText, 2); }, "error at XString:115: assertion failed"},
      {[&] { XS x("abc", -1); }, "error at XString:79: assertion failed"},
      {[&] { (void)(s + nullText); }, "error at XString:222: assertion failed"},
      {[&] { (void)(s == nullText); }, "error at XString:242: assertion failed"},
      {[&] { (void)(s != nullText); }, "error at XString:242: assertion failed"},
      {[&] { s.substring(-1, 2); }, "error at XString:310: assertion failed"},
      {[&] { s.substring(3, 2); }, "error at XString:311: assertion failed"},
      {[&] { s.substring(0, 4); }, "error at XString:314: assertion failed"},
      {[&] { s.indexOf(nullText); }, "error at XString:362: assertion failed"},
      {[&] { s.startsWith(nullText); }, "error at XString:415: assertion failed"},
      {[&] { XS::endsWith(nullText, "a"); }, "error at XString:433: assertion failed"},
      {[&] { XS::endsWith("a", nullText); }, "error at XString:434: assertion failed"},
      {[&] { s.charAt(-1); }, "error at XString:508: assertion failed"},
      {[&] { s.charAt(3); }, "error at XString:509: assertion failed"},
      {[&] { XS::parseLongExt(nullText, nullptr); }, "error at XString:823: assertion failed"},
      {[&] { XS::parseDouble(nullText); }, "error at XString:874: assertion failed"},
      {[&] {
         char field[4];
         XS::copyToCharArray(field, nullText, 3);
       },
       "error at XString:925: assertion failed"},
  };
  for (const Case& c : cases) EXPECT_AGENT_FAILURE(c.misuse(), c.report);
  EXPECT_EQ(str(s), "abc");
}

}  // namespace

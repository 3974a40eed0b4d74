// The agent's vector: inline storage, doubling growth, every index check
// with its report, range removal and the sort of strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

using XS = XStringImpl<char>;

namespace {

std::vector<std::string> texts(const XVector<XS, 10>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.length; i++) out.emplace_back(v[i].text, v[i].length);
  return out;
}

TEST(XVector, GrowsFromInlineStorageByDoubling) {
  XVector<int, 10> v;
  EXPECT_EQ(v.capacity, 10);
  EXPECT_EQ(v.items, v.inlineItems);
  std::vector<std::pair<int, int>> lengthAndCapacity;
  for (int i = 0; i < 41; i++) {
    v.push(i);
    lengthAndCapacity.emplace_back(v.length, v.capacity);
  }
  EXPECT_EQ(lengthAndCapacity[9], std::make_pair(10, 10));
  EXPECT_EQ(lengthAndCapacity[10], std::make_pair(11, 20));
  EXPECT_EQ(lengthAndCapacity[19], std::make_pair(20, 20));
  EXPECT_EQ(lengthAndCapacity[20], std::make_pair(21, 40));
  EXPECT_EQ(lengthAndCapacity[40], std::make_pair(41, 80));
  for (int i = 0; i < 41; i++) EXPECT_EQ(v.get(i), i);
}

TEST(XVector, PushAllEqualsThatManyPushes) {
  struct Case {
    int before, count;
  };
  // Within the inline storage, filling it exactly, across one and several
  // doublings, from an empty and from a part-filled vector.
  const Case cases[] = {{0, 0}, {0, 3}, {0, 10}, {0, 11}, {3, 7}, {3, 8}, {9, 100}, {10, 1}, {25, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + "+" + std::to_string(c.count));
    std::vector<unsigned char> source;
    for (int i = 0; i < c.count; i++) source.push_back(static_cast<unsigned char>(i * 7 + 1));
    XVector<unsigned char, 10> bulk, single;
    for (int i = 0; i < c.before; i++) {
      bulk.push(static_cast<unsigned char>(200 + i));
      single.push(static_cast<unsigned char>(200 + i));
    }
    bulk.pushAll(source.data(), c.count);
    for (unsigned char b : source) single.push(b);
    ASSERT_EQ(bulk.length, single.length);
    EXPECT_EQ(bulk.capacity, single.capacity);
    EXPECT_EQ(std::vector<unsigned char>(bulk.items, bulk.items + bulk.length),
              std::vector<unsigned char>(single.items, single.items + single.length));
  }
}

TEST(XVector, Constructors) {
  XVector<XS, 10> small(5);
  EXPECT_EQ(small.capacity, 10);
  EXPECT_EQ(small.items, small.inlineItems);
  XVector<XS, 10> exact(11);
  EXPECT_EQ(exact.capacity, 11);
  EXPECT_NE(exact.items, exact.inlineItems);

  int source[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  XVector<int, 10> copied(source, 12);
  EXPECT_EQ(copied.length, 12);
  EXPECT_EQ(copied.capacity, 12);
  XVector<int, 10> copiedInline(source, 3);
  EXPECT_EQ(copiedInline.capacity, 10);
  EXPECT_EQ(copiedInline.get(2), 3);

  EXPECT_AGENT_FAILURE((XVector<XS, 10>(0)), "error at XVector:5: op=xvector::xvector 0 -1");
  EXPECT_AGENT_FAILURE((XVector<int, 10>(source, -2)), "error at XVector:5: op=xvector::xvector -2 -1");
}

TEST(XVector, EveryBadIndexIsReportedAndChangesNothing) {
  XVector<int, 10> v;
  v.push(1);
  v.push(2);
  v.push(3);
  XVector<int, 10> empty;
  XVectorSafe<int> safe;
  safe.push(7);
  struct Case {
    std::function<void()> misuse;
    const char* report;
  } cases[] = {
      {[&] { v.get(-1); }, "op=xvector::get -1 3"},
      {[&] { v.get(3); }, "op=xvector::get 3 3"},
      {[&] { v[3] = 9; }, "op=xvector::[] 3 3"},
      {[&] { v[-1] = 9; }, "op=xvector::[] -1 3"},
      {[&] { v.set(3, 9); }, "op=xvector::set 3 3"},
      {[&] { v.set(-1, 9); }, "op=xvector::set -1 3"},
      {[&] { empty.pop(); }, "op=xvector::pop 0 -1"},
      {[&] { empty.peek(); }, "op=xvector::peek 0 -1"},
      {[&] { v.removeRange(0, 4); }, "op=xvector::removeRange/toIndex 4 3"},
      {[&] { v.removeRange(0, -1); }, "op=xvector::removeRange/toIndex -1 3"},
      {[&] { v.removeRange(-1, 2); }, "op=xvector::removeRange/fromIndex -1 3"},
      // A backwards range would push the length past the capacity.
      {[&] { v.removeRange(2, 1); }, "op=xvector::removeRange/fromIndex 2 1"},
      {[&] { safe.set(1, 9); }, "op=xvectorsafe::set 1 1"},
      // A negative index would write before the array.
      {[&] { safe.set(-1, 9); }, "op=xvectorsafe::set -1 1"},
  };
  for (const Case& c : cases) EXPECT_AGENT_FAILURE(c.misuse(), std::string("error at XVector:5: ") + c.report);
  EXPECT_EQ(v.length, 3);
  EXPECT_EQ(v.get(0), 1);
  EXPECT_EQ(v.get(2), 3);
  EXPECT_EQ(safe.get(0), 7);
}

TEST(XVector, PopPeekSetClear) {
  XVector<long, 10> v;
  v.push(5);
  v.push(6);
  EXPECT_EQ(v.peek(), 6);
  v.set(0, 50);
  EXPECT_EQ(v.pop(), 6);
  EXPECT_EQ(v.pop(), 50);
  EXPECT_EQ(v.length, 0);
  for (int i = 0; i < 15; i++) v.push(i);
  int capacity = v.capacity;
  v.clear();
  EXPECT_EQ(v.length, 0);
  EXPECT_EQ(v.capacity, capacity);
}

TEST(XVector, RemoveRange) {
  struct Case {
    int from, to;
    std::vector<std::string> left;
  } cases[] = {
      {1, 3, {"a", "d", "e"}},
      {2, 2, {"a", "b", "c", "d", "e"}},
      {0, 5, {}},
      {3, 5, {"a", "b", "c"}},
      {0, 1, {"b", "c", "d", "e"}},
  };
  for (const Case& c : cases) {
    XVector<XS, 10> v;
    for (const char* t : {"a", "b", "c", "d", "e"}) v.push(t);
    v.removeRange(c.from, c.to);
    EXPECT_EQ(texts(v), c.left) << c.from << ".." << c.to;
  }
}

TEST(XVector, StringsSurviveGrowthAndAreReleased) {
  // Run under the address sanitizer, this also shows that the heap strings
  // and the inline ones are released.
  XVector<XS, 10> v;
  for (int i = 0; i < 25; i++) {
    XS s("a long string that lives on the heap #");
    s.appendLong(i);
    v.push(s);
  }
  EXPECT_EQ(v.capacity, 40);
  EXPECT_EQ(std::string(v[24].text), "a long string that lives on the heap #24");
  EXPECT_EQ(std::string(v[0].text), "a long string that lives on the heap #0");
}

TEST(XVectorSafe, SortsBytesAsSignedValues) {
  struct Case {
    std::vector<std::string> input, sorted;
  } cases[] = {
      {{"b", "a", "c"}, {"a", "b", "c"}},
      {{"A", "\xC3x"}, {"\xC3x", "A"}},
      {{"ab", "a\xE9"}, {"a\xE9", "ab"}},
      {{"a\xE9", "a"}, {"a\xE9", "a"}},
      {{"abc", "ab", "abd", ""}, {"", "ab", "abc", "abd"}},
      {{"only"}, {"only"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    XVectorSafe<XS> v;
    for (const std::string& s : c.input) v.push(s.c_str());
    v.sort();
    EXPECT_EQ(texts(v), c.sorted);
  }
  XVectorSafe<XS> many;
  for (int i = 30; i > 0; i--) many.push(XS::formatLong(i, 2, '0'));
  many.sort();
  for (int i = 0; i < 30; i++) EXPECT_EQ(std::string(many[i].text), std::string(XS::formatLong(i + 1, 2, '0').text));
}

}  // namespace

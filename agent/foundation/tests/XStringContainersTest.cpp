// The string-keyed containers: the small insertion-ordered map with its
// default value, and the hashed string set with its buckets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/XStringMap.h"
#include "foundation/XStringSet.h"

using XS = XStringImpl<char>;

namespace {

template <class V>
std::vector<std::pair<std::string, V>> entries(const XStringMap<V>& map) {
  std::vector<std::pair<std::string, V>> out;
  for (int i = 0; i < map.size(); i++) out.emplace_back(map.keys[i].text, map.values[i]);
  return out;
}

TEST(XStringMap, PutKeepsOrderAndReplacesInPlace) {
  XStringMap<int> modes(1);
  modes.put("probe.A", 0);
  modes.put("probe.B", 2);
  modes.put("probe.C", 1);
  modes.put("probe.B", 0);
  using E = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(entries(modes), (E{{"probe.A", 0}, {"probe.B", 0}, {"probe.C", 1}}));
  EXPECT_EQ(modes.get("probe.C"), 1);
  EXPECT_EQ(modes.get("probe.D"), 1);  // the default
  EXPECT_EQ(modes.get("probe.A"), 0);

  EXPECT_EQ(modes.remove("probe.B"), 0);
  EXPECT_EQ(entries(modes), (E{{"probe.A", 0}, {"probe.C", 1}}));
  EXPECT_EQ(modes.indexOf("probe.C"), 1);
  EXPECT_EQ(modes.remove("probe.X"), 1);
  EXPECT_EQ(modes.size(), 2);
}

TEST(XStringMap, OwnsCopiesOfTextsAndGrowsPastTenEntries) {
  XStringMap<XS> header("none");
  for (int i = 0; i < 25; i++) {
    XS key("name");
    key.appendLong(i);
    XS value("a value long enough for the heap ");
    value.appendLong(i * i);
    header.put(key, value);
  }
  EXPECT_EQ(header.size(), 25);
  EXPECT_STREQ(header.get("name24").text, "a value long enough for the heap 576");
  EXPECT_STREQ(header.get("name25").text, "none");
  XS removed = header.remove("name0");
  EXPECT_STREQ(removed.text, "a value long enough for the heap 0");
  EXPECT_STREQ(header.keys[0].text, "name1");
  EXPECT_STREQ(header.values[23].text, "a value long enough for the heap 576");
}

TEST(XStringMap, KeysAreComparedByLengthAndTextBeforeTheFirstNul) {
  XStringMap<int> map(-1);
  map.put(XS("ab\0c", 4), 1);
  EXPECT_EQ(map.get(XS("ab\0d", 4)), 1);  // bytes after a NUL do not count
  EXPECT_EQ(map.get("ab"), -1);           // but the length does
  EXPECT_EQ(map.get(XS("ab\0c", 4)), 1);
  map.put("", 5);
  EXPECT_EQ(map.get(""), 5);
}

TEST(XStringSet, AddAndMembership) {
  XStringSet set(10);
  struct Step {
    const char* text;
    bool added;
    int size;
  } steps[] = {
      {"java.lang.String", true, 1}, {"java.lang.String", false, 1}, {"Aa", true, 2}, {"BB", true, 3},
      {"BB", false, 3},              {"", true, 4},                  {"", false, 4},  {"AaAa", true, 5},
      {"BBBB", true, 6},             {"AaBB", true, 7},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(set.add(step.text), step.added) << step.text;
    EXPECT_EQ(set.size, step.size) << step.text;
    EXPECT_TRUE(set.contains(step.text)) << step.text;
  }
  // Texts of one hash share one bucket.
  int slot = set.buckets.get_index(2112);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(set.buckets.values[slot]->length, 2);
  for (const char* absent : {"java.lang.Strin", "java.lang.Strings", "AA", "BBAa", "x"}) {
    EXPECT_FALSE(set.contains(absent)) << absent;
  }
  EXPECT_FALSE(set.contains(XS("Aa\0z", 4)));
}

TEST(XStringSet, ManyTextsAcrossGrowth) {
  XStringSet set(10);
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 500; i++) {
      XS text("com/example/Class");
      text.appendLong(i);
      EXPECT_EQ(set.add(text), round == 0);
    }
  }
  EXPECT_EQ(set.size, 500);
  EXPECT_GT(set.buckets.capacity, 500);
  for (int i = 0; i < 500; i++) {
    XS text("com/example/Class");
    text.appendLong(i);
    EXPECT_TRUE(set.contains(text));
  }
  EXPECT_FALSE(set.contains("com/example/Class500"));
}

}  // namespace

// Object maps over a table-driven tagging environment: objects are fake
// references whose tags the test controls, so that JVMTI failures and ids
// that differ only above the low 32 bits can be set up directly.
#include <gtest/gtest.h>
#include <jvmti.h>

#include <cstring>
#include <map>

#include "probes/JavaObjectMap.h"
#include "startup/AgentGlobals.h"

namespace kpxtest {
namespace {

struct TagTable {
  _jvmtiEnv env;
  jvmtiInterface_1_ functions;
  std::map<jobject, jlong> tags;
  jvmtiError getError = JVMTI_ERROR_NONE;
  jvmtiError setError = JVMTI_ERROR_NONE;
};

TagTable* tableOf(jvmtiEnv* env) { return reinterpret_cast<TagTable*>(env); }

jvmtiError JNICALL getTag(jvmtiEnv* env, jobject object, jlong* tag) {
  TagTable* table = tableOf(env);
  if (table->getError != JVMTI_ERROR_NONE) return table->getError;
  auto found = table->tags.find(object);
  *tag = found == table->tags.end() ? 0 : found->second;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL setTag(jvmtiEnv* env, jobject object, jlong tag) {
  TagTable* table = tableOf(env);
  if (table->setError != JVMTI_ERROR_NONE) return table->setError;
  table->tags[object] = tag;
  return JVMTI_ERROR_NONE;
}

jobject object(int n) { return reinterpret_cast<jobject>(static_cast<intptr_t>(0x1000 + 16 * n)); }

class ObjectMapTest : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(&table_.functions, 0, sizeof(table_.functions));
    table_.functions.GetTag = getTag;
    table_.functions.SetTag = setTag;
    table_.env.functions = &table_.functions;
    saved_ = ourJVMTI_PersistentObjectIDs;
    ourJVMTI_PersistentObjectIDs = &table_.env;
    map_ = JavaObjectMap::createMap();
    ASSERT_NE(map_, 0);
  }
  void TearDown() override {
    JavaObjectMap::deleteMap(map_);
    ourJVMTI_PersistentObjectIDs = saved_;
  }

  TagTable table_;
  jvmtiEnv* saved_ = nullptr;
  jlong map_ = 0;
};

TEST_F(ObjectMapTest, FailedTaggingStoresNothing) {
  struct Case {
    const char* name;
    jvmtiError getError;
    jvmtiError setError;
  };
  const Case cases[] = {{"GetTag fails", JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NONE},
                        {"SetTag fails", JVMTI_ERROR_NONE, JVMTI_ERROR_OUT_OF_MEMORY}};
  for (const Case& c : cases) {
    table_.tags.clear();
    table_.getError = c.getError;
    table_.setError = c.setError;
    // Without an id, two objects would share one entry.
    EXPECT_EQ(JavaObjectMap::put(map_, object(1), 11, false, 0), 0) << c.name;
    EXPECT_EQ(JavaObjectMap::put(map_, object(2), 12, false, 0), 0) << c.name;
    EXPECT_EQ(getPersistentObjectID(object(1)), 0) << c.name;
    table_.getError = JVMTI_ERROR_NONE;
    table_.setError = JVMTI_ERROR_NONE;
    EXPECT_EQ(JavaObjectMap::get(map_, object(2)), 0) << c.name;
    EXPECT_EQ(JavaObjectMap::put(map_, object(2), 13, true, 0), 0) << c.name;
    EXPECT_EQ(JavaObjectMap::get(map_, object(2)), 13) << c.name;
    EXPECT_EQ(JavaObjectMap::get(map_, object(1)), 0) << c.name;
  }
}

// A conditional put succeeded exactly when it returns the expected value,
// so one that could store nothing must return something else.
TEST_F(ObjectMapTest, ConditionalPutThatStoresNothingReadsAsNotStored) {
  struct Case {
    const char* name;
    jvmtiError getError;
    jvmtiError setError;
    bool liveMap;
  };
  const Case cases[] = {{"GetTag fails", JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NONE, true},
                        {"SetTag fails", JVMTI_ERROR_NONE, JVMTI_ERROR_OUT_OF_MEMORY, true},
                        {"deleted map", JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, false}};
  for (const Case& c : cases) {
    for (jint expected : {0, 7}) {
      table_.tags.clear();
      table_.getError = c.getError;
      table_.setError = c.setError;
      jlong map = c.liveMap ? map_ : JavaObjectMap::createMap();
      if (!c.liveMap) JavaObjectMap::deleteMap(map);
      EXPECT_NE(JavaObjectMap::put(map, object(1), 51, true, expected), expected) << c.name << " " << expected;
      EXPECT_NE(JavaObjectMap::put(0, object(1), 51, true, expected), expected) << "handle 0 " << expected;
      table_.getError = JVMTI_ERROR_NONE;
      table_.setError = JVMTI_ERROR_NONE;
      EXPECT_EQ(JavaObjectMap::get(map_, object(1)), 0) << c.name;
    }
  }
}

TEST_F(ObjectMapTest, IdsEqualInTheirLowHalfStayApart) {
  jlong low = 7;
  jlong high = (jlong(1) << 32) + 7;
  table_.tags[object(1)] = low;
  table_.tags[object(2)] = high;
  EXPECT_EQ(JavaObjectMap::put(map_, object(1), 21, false, 0), 0);
  EXPECT_EQ(JavaObjectMap::put(map_, object(2), 22, false, 0), 0);
  EXPECT_EQ(JavaObjectMap::get(map_, object(1)), 21);
  EXPECT_EQ(JavaObjectMap::get(map_, object(2)), 22);
  JavaObjectMap::onObjectFree(high);
  EXPECT_EQ(JavaObjectMap::get(map_, object(1)), 21);
  EXPECT_EQ(JavaObjectMap::get(map_, object(2)), 0);
}

TEST_F(ObjectMapTest, OnlyLiveHandlesAreUsed) {
  table_.tags[object(1)] = 5;
  EXPECT_EQ(JavaObjectMap::put(map_, object(1), 31, false, 0), 0);
  jlong other = JavaObjectMap::createMap();
  ASSERT_NE(other, 0);
  EXPECT_EQ(JavaObjectMap::put(other, object(1), 32, false, 0), 0);
  JavaObjectMap::deleteMap(other);
  // A second delete and a forged handle do nothing; the live map is intact.
  JavaObjectMap::deleteMap(other);
  JavaObjectMap::deleteMap(map_ + 8);
  EXPECT_EQ(JavaObjectMap::get(other, object(1)), 0);
  EXPECT_EQ(JavaObjectMap::put(other, object(1), 33, false, 0), 0);
  EXPECT_EQ(JavaObjectMap::get(map_ + 8, object(1)), 0);
  EXPECT_EQ(JavaObjectMap::get(map_, object(1)), 31);
}

TEST_F(ObjectMapTest, ValuesFollowEventDeletion) {
  table_.tags[object(1)] = 41;
  table_.tags[object(2)] = 42;
  JavaObjectMap::put(map_, object(1), 100, false, 0);
  JavaObjectMap::put(map_, object(2), 100, false, 0);
  // One id for two entries: deleting the event drops both.
  JavaObjectMap::removeEvent(100);
  EXPECT_EQ(JavaObjectMap::get(map_, object(1)), 0);
  EXPECT_EQ(JavaObjectMap::put(map_, object(2), 101, true, 100), 0);
  EXPECT_EQ(JavaObjectMap::put(map_, object(2), 101, true, 0), 0);
  EXPECT_EQ(JavaObjectMap::get(map_, object(2)), 101);
  JavaObjectMap::removeEvent(0);
  EXPECT_EQ(JavaObjectMap::get(map_, object(2)), 101);
}

}  // namespace
}  // namespace kpxtest

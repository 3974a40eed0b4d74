// The storage and reachability natives against a fake JNI environment, so
// that their index checks run under AddressSanitizer too: bad rows, starts,
// slices, bit sets and handles must raise the assertion exception (or be
// skipped with a warning) without touching memory outside the storage, and
// no JNI call may come while an array is held.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "analysis/ObjectStorage.h"

extern "C" {
jlong JNICALL Java_com_tessaro_Natives_createStorage(JNIEnv*, jclass, jstring, jint);
void JNICALL Java_com_tessaro_Natives_deleteStorage(JNIEnv*, jclass, jlong);
jlong JNICALL Java_com_tessaro_Natives_createDatabaseImpl(JNIEnv*, jclass, jstring);
void JNICALL Java_com_tessaro_Natives_deleteDatabaseImpl(JNIEnv*, jclass, jlong);
jint JNICALL Java_com_tessaro_Natives_getDominatorImpl(JNIEnv*, jclass, jlong, jint);
jint JNICALL Java_com_tessaro_Natives_getRefImpl(JNIEnv*, jclass, jlong, jint, jint);
jint JNICALL Java_com_tessaro_Natives_getArrayLengthImpl(JNIEnv*, jclass, jlong, jint);
void JNICALL Java_com_tessaro_Natives_setRefs(JNIEnv*, jclass, jlong, jintArray, jintArray, jintArray, jint);
void JNICALL Java_com_tessaro_Natives_setArrayLengths(JNIEnv*, jclass, jlong, jintArray, jintArray, jint);
void JNICALL Java_com_tessaro_Natives_setGenerations(JNIEnv*, jclass, jlong, jintArray, jintArray, jint);
void JNICALL Java_com_tessaro_Natives_f(JNIEnv*, jclass, jlong, jintArray, jintArray);
void JNICALL Java_com_tessaro_Natives_fStrong(JNIEnv*, jclass, jlong, jintArray, jintArray, jintArray, jint, jint);
void JNICALL Java_com_tessaro_Natives_f0m(JNIEnv*, jclass, jlong, jintArray, jintArray, jintArray);
void JNICALL Java_com_tessaro_Natives_f0o(JNIEnv*, jclass, jlong, jintArray, jint, jint, jintArray, jintArray);
}

namespace {

const char* const ASSERTION = "assertion failed in native code; see agent log for detail";

// Java int arrays as vectors; every call made while one is held is counted.
struct FakeJni {
  static inline std::vector<std::string> thrown;
  static inline int held = 0;
  static inline int callsWhileHeld = 0;
  static inline bool pending = false;

  static void call() { callsWhileHeld += held > 0; }
  static std::vector<int>* of(jarray array) { return reinterpret_cast<std::vector<int>*>(array); }

  static jsize JNICALL getArrayLength(JNIEnv*, jarray array) {
    call();
    return static_cast<jsize>(of(array)->size());
  }
  static void* JNICALL getCritical(JNIEnv*, jarray array, jboolean*) {
    held++;
    // An empty vector has no storage; a Java array always has an address.
    return of(array)->empty() ? static_cast<void*>(&held) : of(array)->data();
  }
  static void JNICALL releaseCritical(JNIEnv*, jarray, void*, jint) { held--; }
  static jboolean JNICALL exceptionCheck(JNIEnv*) {
    call();
    return pending;
  }
  static void JNICALL exceptionClear(JNIEnv*) {
    call();
    pending = false;
  }
  static jclass JNICALL findClass(JNIEnv*, const char*) {
    call();
    static int token;
    return reinterpret_cast<jclass>(&token);
  }
  static jobject JNICALL newGlobalRef(JNIEnv*, jobject ref) { return ref; }
  static void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
  static jint JNICALL throwNew(JNIEnv*, jclass, const char* message) {
    call();
    thrown.push_back(message);
    pending = true;
    return 0;
  }

  JNINativeInterface_ table;
  JNIEnv env;

  FakeJni() {
    std::memset(&table, 0, sizeof(table));
    table.GetArrayLength = getArrayLength;
    table.GetPrimitiveArrayCritical = getCritical;
    table.ReleasePrimitiveArrayCritical = releaseCritical;
    table.ExceptionCheck = exceptionCheck;
    table.ExceptionClear = exceptionClear;
    table.FindClass = findClass;
    table.NewGlobalRef = newGlobalRef;
    table.DeleteLocalRef = deleteLocalRef;
    table.ThrowNew = throwNew;
    env.functions = &table;
  }

  // What the call threw, cleared for the next one.
  std::string take() {
    EXPECT_EQ(held, 0);
    EXPECT_EQ(callsWhileHeld, 0);
    std::string message = thrown.empty() ? "" : thrown.back();
    EXPECT_LE(thrown.size(), 1u);
    thrown.clear();
    pending = false;
    callsWhileHeld = 0;
    return message;
  }
};

jintArray ints(std::vector<int>& values) { return reinterpret_cast<jintArray>(&values); }

std::vector<int> bitsOf(std::initializer_list<int> members, size_t words) {
  std::vector<int> bits(words, 0);
  for (int m : members) bits[static_cast<size_t>(m >> 5)] |= 1 << (m & 31);
  return bits;
}

class StorageNativesTest : public testing::Test {
 protected:
  FakeJni jni;
  JNIEnv* env = &jni.env;
  jlong storage = 0;

  // Objects 1..40: 1 -> 2 -> 3 -> 1, 4 -> 3.
  void SetUp() override {
    storage = Java_com_tessaro_Natives_createStorage(env, nullptr, nullptr, 40);
    ASSERT_NE(storage, 0);
    std::vector<int> a = {0, 0, 0, 0, 1, 2, 3, 4}, b = {1, 2, 3, 4, 2, 3, 1, 3}, c = {1, 1, 1, 1, 0, 0, 0, 0};
    Java_com_tessaro_Natives_setRefs(env, nullptr, storage, ints(a), ints(b), ints(c), 8);
    ASSERT_EQ(jni.take(), "");
  }
  void TearDown() override {
    Java_com_tessaro_Natives_deleteStorage(env, nullptr, storage);
    EXPECT_EQ(jni.take(), "");
  }
};

TEST_F(StorageNativesTest, BadBatchRowsEndTheBatchAfterTheRelease) {
  struct Case {
    const char* what;
    std::vector<int> objects;
    std::vector<int> values;
    int count;
    const char* thrown;
    std::vector<int> lengths;  // of objects 1, 2, 3 afterwards
  } cases[] = {
      {"all rows", {1, 2, 3}, {5, 6, 7}, 3, "", {5, 6, 7}},
      {"third row past the storage", {1, 2, 41, 3}, {5, 6, 7, 8}, 4, ASSERTION, {5, 6, -1}},
      {"negative object", {-1, 2}, {5, 6}, 2, ASSERTION, {-1, -1, -1}},
      {"far object", {1 << 30}, {5}, 1, ASSERTION, {-1, -1, -1}},
      {"count past an array", {1, 2}, {5}, 2, ASSERTION, {-1, -1, -1}},
      {"count 0", {1}, {5}, 0, "", {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int obj = 1; obj <= 3; obj++) {
      std::vector<int> o = {obj}, v = {-1};
      Java_com_tessaro_Natives_setArrayLengths(env, nullptr, storage, ints(o), ints(v), 1);
    }
    std::vector<int> objects = c.objects, values = c.values;
    Java_com_tessaro_Natives_setArrayLengths(env, nullptr, storage, ints(objects), ints(values), c.count);
    EXPECT_EQ(jni.take(), c.thrown);
    std::vector<int> lengths;
    for (int obj = 1; obj <= 3; obj++)
      lengths.push_back(Java_com_tessaro_Natives_getArrayLengthImpl(env, nullptr, storage, obj));
    EXPECT_EQ(lengths, c.lengths);
  }
  std::vector<int> objects = {41}, generations = {70000};
  Java_com_tessaro_Natives_setGenerations(env, nullptr, storage, ints(objects), ints(generations), 1);
  EXPECT_EQ(jni.take(), ASSERTION);
}

TEST_F(StorageNativesTest, BadReferenceRowsAreSkippedWithAWarning) {
  std::vector<int> a = {0, 41, 5, 5, -3, 0, 5}, b = {5, 1, 41, -1, 1, 42, 2}, c = {2, 0, 0, 0, 0, 1, 1};
  std::string log = kpxtest::logAppendedBy(
      [&] { Java_com_tessaro_Natives_setRefs(env, nullptr, storage, ints(a), ints(b), ints(c), 7); });
  EXPECT_EQ(jni.take(), "");
  for (const char* line :
       {"warning: bad ref: src=41 target=1 refIndex=0\n", "warning: bad ref: src=5 target=41 refIndex=0\n",
        "warning: bad ref: src=5 target=-1 refIndex=0\n", "warning: bad ref: src=-3 target=1 refIndex=0\n",
        "warning: bad ref count: obj=42 refCount=1\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_EQ(Java_com_tessaro_Natives_getRefImpl(env, nullptr, storage, 5, 1), 2);
  EXPECT_EQ(jni.take(), "");
  for (int slot : {-1, 2}) {
    Java_com_tessaro_Natives_getRefImpl(env, nullptr, storage, 5, slot);
    EXPECT_EQ(jni.take(), ASSERTION) << slot;
  }
  for (int obj : {-1, 41}) {
    Java_com_tessaro_Natives_getDominatorImpl(env, nullptr, storage, obj);
    EXPECT_EQ(jni.take(), ASSERTION) << obj;
  }
}

TEST_F(StorageNativesTest, MarkingChecksStartsSlicesAndBitSets) {
  struct Case {
    const char* what;
    int native;  // 0 f, 1 f0m, 2 f0o, 3 fStrong
    std::vector<int> starts;
    std::vector<int> bits;  // visited, or result
    std::vector<int> excluded;
    int from, to;
    const char* thrown;
    std::vector<int> after;  // the bit set afterwards
  } cases[] = {
      {"f", 0, {1}, {0, 0}, {}, 0, 0, "", bitsOf({1, 2, 3}, 2)},
      {"f start 0 after a good one", 0, {4, 0}, {0, 0}, {}, 0, 0, ASSERTION, bitsOf({1, 2, 3, 4}, 2)},
      {"f start past n", 0, {41}, {0, 0}, {}, 0, 0, ASSERTION, {0, 0}},
      {"f bit set too short", 0, {1}, {0}, {}, 0, 0, ASSERTION, {0}},
      {"f0m", 1, {4}, {0, 0}, bitsOf({3}, 2), 0, 0, "", {~bitsOf({4}, 2)[0], -1}},
      {"f0m bad start still completes", 1, {4, 99}, {0, 0}, bitsOf({3}, 2), 0, 0, ASSERTION, {~bitsOf({4}, 2)[0], -1}},
      {"f0m short excluded set", 1, {4}, {0, 0}, {0}, 0, 0, ASSERTION, {0, 0}},
      {"f0o", 2, {4}, {0, 0}, {7, 3, 7}, 1, 2, "", {~bitsOf({4}, 2)[0], -1}},
      {"f0o slice past the list", 2, {4}, {0, 0}, {3}, 0, 2, ASSERTION, {0, 0}},
      {"f0o negative slice", 2, {4}, {0, 0}, {3}, -1, 1, ASSERTION, {0, 0}},
      {"f0o excluded object past n", 2, {4}, {0, 0}, {41}, 0, 1, ASSERTION, {0, 0}},
      {"fStrong", 3, {}, {0, 0}, bitsOf({4}, 2), 0, 0, "", bitsOf({1, 2, 3, 4}, 2)},
      {"fStrong short candidates", 3, {}, {0, 0}, {16}, 0, 0, ASSERTION, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> starts = c.starts, bits = c.bits, excluded = c.excluded, pairs;
    switch (c.native) {
      case 0:
        Java_com_tessaro_Natives_f(env, nullptr, storage, ints(starts), ints(bits));
        break;
      case 1:
        Java_com_tessaro_Natives_f0m(env, nullptr, storage, ints(excluded), ints(starts), ints(bits));
        break;
      case 2:
        Java_com_tessaro_Natives_f0o(env, nullptr, storage, ints(excluded), c.from, c.to, ints(starts), ints(bits));
        break;
      default:
        Java_com_tessaro_Natives_fStrong(env, nullptr, storage, ints(excluded), ints(bits), ints(pairs), 0, 0);
    }
    EXPECT_EQ(jni.take(), c.thrown);
    EXPECT_EQ(bits, c.after);
  }
}

TEST(StorageHandlesTest, SecondDeleteIsRefused) {
  FakeJni jni;
  jlong storage = Java_com_tessaro_Natives_createStorage(&jni.env, nullptr, nullptr, 2);
  Java_com_tessaro_Natives_deleteStorage(&jni.env, nullptr, storage);
  EXPECT_EQ(jni.take(), "");
  Java_com_tessaro_Natives_deleteStorage(&jni.env, nullptr, storage);
  EXPECT_EQ(jni.take(), ASSERTION);
  jlong database = Java_com_tessaro_Natives_createDatabaseImpl(&jni.env, nullptr, nullptr);
  Java_com_tessaro_Natives_deleteStorage(&jni.env, nullptr, database);
  EXPECT_EQ(jni.take(), ASSERTION);
  Java_com_tessaro_Natives_deleteDatabaseImpl(&jni.env, nullptr, database);
  Java_com_tessaro_Natives_deleteDatabaseImpl(&jni.env, nullptr, database);
  EXPECT_EQ(jni.take(), ASSERTION);
  EXPECT_EQ(Java_com_tessaro_Natives_createStorage(&jni.env, nullptr, nullptr, 0), 0);
  EXPECT_EQ(jni.take(), ASSERTION);
}

}  // namespace

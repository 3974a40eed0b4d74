// HotSpot structure offsets read from a structure table laid out by the test
// and exported through a symbol cache, with a JNI function table of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/VMStructs.h"

namespace {

// Deliberately not HotSpot's layout: the reader must take every position
// from the exported offsets.
struct Entry {
  uint64_t offset;
  const char* fieldName;
  void* address;
  const char* typeName;
  uint64_t padding;
};

struct Exports {
  uint64_t table = 0;
  uint64_t stride = sizeof(Entry);
  uint64_t typeNameOffset = offsetof(Entry, typeName);
  uint64_t fieldNameOffset = offsetof(Entry, fieldName);
  uint64_t offsetOffset = offsetof(Entry, offset);
  uint64_t addressOffset = offsetof(Entry, address);

  // The symbols as a JVM library's cache holds them.
  void exportTo(NativeCodeCache* cache, bool withTable) {
    if (withTable) cache->add(&table, 8, "gHotSpotVMStructs");
    cache->add(&stride, 8, "gHotSpotVMStructEntryArrayStride");
    cache->add(&typeNameOffset, 8, "gHotSpotVMStructEntryTypeNameOffset");
    cache->add(&fieldNameOffset, 8, "gHotSpotVMStructEntryFieldNameOffset");
    cache->add(&offsetOffset, 8, "gHotSpotVMStructEntryOffsetOffset");
    cache->add(&addressOffset, 8, "gHotSpotVMStructEntryAddressOffset");
  }
};

int ourFindClassCalls;
int ourExceptionClears;
bool ourThreadClassMissing;
_jfieldID* const EETOP = reinterpret_cast<_jfieldID*>(0x1234);

struct FakeJni {
  JNINativeInterface_ functions{};
  JNIEnv env;
  FakeJni() {
    functions.FindClass = [](JNIEnv*, const char* name) -> jclass {
      ourFindClassCalls++;
      if (ourThreadClassMissing || std::string(name) != "java/lang/Thread") return nullptr;
      return reinterpret_cast<jclass>(0x10);
    };
    functions.GetFieldID = [](JNIEnv*, jclass, const char* name, const char* signature) -> jfieldID {
      return std::string(name) == "eetop" && std::string(signature) == "J" ? EETOP : nullptr;
    };
    functions.ExceptionClear = [](JNIEnv*) { ourExceptionClears++; };
    functions.DeleteLocalRef = [](JNIEnv*, jobject) {};
    env.functions = &functions;
  }
};

class VMStructsTest : public testing::Test {
 protected:
  void SetUp() override {
    VMStructs::_klass_name_offset = -1;
    VMStructs::_symbol_length_offset = -1;
    VMStructs::_symbol_length_and_refcount_offset = -1;
    VMStructs::_symbol_body_offset = -1;
    VMStructs::_class_klass_offset = -1;
    VMStructs::_thread_osthread_offset = -1;
    VMStructs::_osthread_id_offset = -1;
    VMStructs::_has_perm_gen = false;
    VMStructs::_eetop = nullptr;
    VMStructs::_thread_stack_base_offset = -1;
    VMStructs::_thread_stack_size_offset = -1;
    VMStructs::_thread_pending_monitor_offset = -1;
    VMStructs::_monitor_object_offset = -1;
    VMStructs::_monitor_owner_offset = -1;
    ourFindClassCalls = 0;
    ourExceptionClears = 0;
    ourThreadClassMissing = false;
  }
  void run(std::vector<Entry>& entries, bool withTable = true, JNIEnv* env = nullptr) {
    entries.push_back({0, nullptr, nullptr, nullptr, 0});  // the end of the table
    exports_.table = reinterpret_cast<uint64_t>(entries.data());
    NativeCodeCache jvm("libjvm.so", nullptr, nullptr);
    exports_.exportTo(&jvm, withTable);
    jvm.sort();
    VMStructs::init(env != nullptr ? env : &jni_.env, &jvm);
  }
  Exports exports_;
  FakeJni jni_;
};

TEST_F(VMStructsTest, ReadsTheNamedEntries) {
  int klassOffsetValue = 96;
  std::vector<Entry> entries = {
      {8, "_layout_helper", nullptr, "Klass", 0},
      {16, "_name", nullptr, "Klass", 0},
      {0x100000004ull, "_length", nullptr, "Symbol", 0},  // only the low half counts
      {6, "_body", nullptr, "Symbol", 0},
      {0, "_klass_offset", &klassOffsetValue, "java_lang_Class", 0},
      {0x2a8, "_osthread", nullptr, "JavaThread", 0},
      {0x48, "_thread_id", nullptr, "OSThread", 0},
  };
  run(entries);
  EXPECT_EQ(VMStructs::_klass_name_offset, 16);
  EXPECT_EQ(VMStructs::_symbol_length_offset, 4);
  EXPECT_EQ(VMStructs::_symbol_length_and_refcount_offset, -1);
  EXPECT_EQ(VMStructs::_symbol_body_offset, 6);
  EXPECT_EQ(VMStructs::_class_klass_offset, 96);
  EXPECT_EQ(VMStructs::_thread_osthread_offset, 0x2a8);
  EXPECT_EQ(VMStructs::_osthread_id_offset, 0x48);
  EXPECT_FALSE(VMStructs::_has_perm_gen);
  EXPECT_EQ(VMStructs::_eetop, EETOP);

  // A complete first run makes the second one do nothing.
  std::vector<Entry> other = {{99, "_name", nullptr, "Klass", 0}, {1, "_any", nullptr, "PermGen", 0}};
  run(other);
  EXPECT_EQ(VMStructs::_klass_name_offset, 16);
  EXPECT_FALSE(VMStructs::_has_perm_gen);
  EXPECT_EQ(ourFindClassCalls, 1);
}

TEST_F(VMStructsTest, OlderLayoutsAndTheEndOfTheTable) {
  std::vector<Entry> entries = {
      {12, "_length_and_refcount", nullptr, "Symbol", 0},
      {0, "_permanent_space", nullptr, "PermGen", 0},
      {0, nullptr, nullptr, "Klass", 0},  // a null field name ends the table
      {16, "_name", nullptr, "Klass", 0},
  };
  run(entries);
  EXPECT_EQ(VMStructs::_symbol_length_and_refcount_offset, 12);
  EXPECT_EQ(VMStructs::_symbol_length_offset, -1);
  EXPECT_TRUE(VMStructs::_has_perm_gen);
  EXPECT_EQ(VMStructs::_klass_name_offset, -1);
  // No thread entries: JNI is not asked.
  EXPECT_EQ(ourFindClassCalls, 0);
  EXPECT_EQ(VMStructs::_eetop, nullptr);
}

// The lock entries: the stack of a VM thread, in the thread class itself
// or in its base class, the monitor it is about to block on (only the
// thread class's own entry), and the monitor's object and owner.
TEST_F(VMStructsTest, ReadsTheLockEntriesOfEitherThreadLayout) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    int stackBase, stackSize, pending, object, owner;
    bool known;
  } cases[] = {
      {"stack in JavaThread",
       {{0x2a8, "_osthread", nullptr, "JavaThread", 0},
        {0x48, "_thread_id", nullptr, "OSThread", 0},
        {0x250, "_stack_base", nullptr, "JavaThread", 0},
        {0x258, "_stack_size", nullptr, "JavaThread", 0},
        {0x308, "_current_pending_monitor", nullptr, "JavaThread", 0},
        {8, "_object", nullptr, "ObjectMonitor", 0},
        {64, "_owner", nullptr, "ObjectMonitor", 0}},
       0x250, 0x258, 0x308, 8, 64, true},
      {"stack in Thread",
       {{0x2a8, "_osthread", nullptr, "JavaThread", 0},
        {0x48, "_thread_id", nullptr, "OSThread", 0},
        {0x100, "_stack_base", nullptr, "Thread", 0},
        {0x108, "_stack_size", nullptr, "Thread", 0},
        {0x308, "_current_pending_monitor", nullptr, "JavaThread", 0},
        {16, "_object", nullptr, "ObjectMonitor", 0},
        {72, "_owner", nullptr, "ObjectMonitor", 0}},
       0x100, 0x108, 0x308, 16, 72, true},
      {"pending monitor only in Thread, no owner",
       {{0x2a8, "_osthread", nullptr, "JavaThread", 0},
        {0x48, "_thread_id", nullptr, "OSThread", 0},
        {0x250, "_stack_base", nullptr, "JavaThread", 0},
        {0x258, "_stack_size", nullptr, "JavaThread", 0},
        {0x308, "_current_pending_monitor", nullptr, "Thread", 0},
        {8, "_object", nullptr, "ObjectMonitor", 0}},
       0x250, 0x258, -1, 8, -1, false},
      {"no eetop",
       {{0x250, "_stack_base", nullptr, "JavaThread", 0},
        {0x258, "_stack_size", nullptr, "JavaThread", 0},
        {0x308, "_current_pending_monitor", nullptr, "JavaThread", 0},
        {8, "_object", nullptr, "ObjectMonitor", 0},
        {64, "_owner", nullptr, "ObjectMonitor", 0}},
       0x250, 0x258, 0x308, 8, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<Entry> entries = c.entries;
    run(entries);
    EXPECT_EQ(VMStructs::_thread_stack_base_offset, c.stackBase);
    EXPECT_EQ(VMStructs::_thread_stack_size_offset, c.stackSize);
    EXPECT_EQ(VMStructs::_thread_pending_monitor_offset, c.pending);
    EXPECT_EQ(VMStructs::_monitor_object_offset, c.object);
    EXPECT_EQ(VMStructs::_monitor_owner_offset, c.owner);
    EXPECT_EQ(VMStructs::locksKnown(), c.known);
  }
}

TEST_F(VMStructsTest, MissingTableOrThreadClassLeavesTheInitialValues) {
  std::vector<Entry> entries = {{16, "_name", nullptr, "Klass", 0}};
  run(entries, false);
  EXPECT_EQ(VMStructs::_klass_name_offset, -1);

  exports_.stride = 0;
  std::vector<Entry> again = {{16, "_name", nullptr, "Klass", 0}};
  run(again);
  EXPECT_EQ(VMStructs::_klass_name_offset, -1);

  exports_.stride = sizeof(Entry);
  ourThreadClassMissing = true;
  std::vector<Entry> threads = {{0x2a8, "_osthread", nullptr, "JavaThread", 0},
                                {0x48, "_thread_id", nullptr, "OSThread", 0}};
  run(threads);
  EXPECT_EQ(VMStructs::_thread_osthread_offset, 0x2a8);
  EXPECT_EQ(ourFindClassCalls, 1);
  EXPECT_EQ(ourExceptionClears, 1);
  EXPECT_EQ(VMStructs::_eetop, nullptr);
}

}  // namespace

// The heap dump's pieces apart from a JVM: the layout example's offsets,
// putFieldValue through a real file mapping, instance blocks written with
// their primitive fields, object-info flags, dump ids in tags, stack roots
// walked up the frame table, the object count in the header, the first
// failure of a heap callback kept as its text, a reference to an object
// made after the numbering written as null, the object pass's fallbacks
// writing what its one walk writes, and the object walk ending at a failed
// write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/MemoryTestSupport.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "cpu/FrameStorage.h"
#include "cpu/ThreadInfo.h"
#include "db/StringPool.h"
#include "db/XMethod.h"
#include "foundation/FileMemoryMapper.h"
#include "foundation/SnapshotWriter.h"
#include "memory/ClassLayouts.h"
#include "memory/FieldPatching.h"
#include "memory/HeapDump.h"
#include "memory/HeapDumpRecords.h"
#include "memory/HeapDumpState.h"
#include "startup/AgentGlobals.h"

namespace kpxtest {
namespace {

const int STATIC = 0x0008;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// The layout example: interfaces I0 {p}, I1 {x}, I2 {y}; C1 implements I1
// {static int a; int b}; C2 extends C1 implements I2 {static int q; int r},
// in JVMTI field-index order.
void fillExample(_ClassInfo& c2) {
  const char* names[] = {"p", "y", "x", "a", "b", "q", "r"};
  int modifiers[] = {STATIC, STATIC, STATIC, STATIC, 0, STATIC, 0};
  for (int i = 0; i < 7; i++) {
    c2.fields.push(new _FieldInfo('I', StringPool::getStrIDImpl(names[i], false), modifiers[i]));
  }
  c2.firstOwnField = 5;
  c2.name = StringPool::getStrIDImpl("C2", false);
  c2.computeLayout();
}

class HeapDumpTest : public MemoryTest {
 protected:
  std::string directory;
  std::string path;

  void SetUp() override {
    MemoryTest::SetUp();
    char pattern[] = "/tmp/kpxheapdump-XXXXXX";
    directory = mkdtemp(pattern);
    path = directory + "/dump.bin";
  }

  void TearDown() override {
    releaseHeapDumpState();
    clearHeapFailure();
    ourTagCount = 0;
    unlink(path.c_str());
    rmdir(directory.c_str());
    MemoryTest::TearDown();
  }

  // What `write` puts into a fresh file through a snapshot writer.
  template <class Write>
  std::string written(Write&& write) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    {
      SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
      write(writer);
    }
    close(fd);
    return readAll(path);
  }

  void zeroFile(int size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(size, '\0');
  }
};

TEST_F(HeapDumpTest, TheExampleLayoutNumbersAndPlacesItsFields) {
  _ClassInfo c2;
  fillExample(c2);
  EXPECT_EQ(c2.instanceSize, 8);
  std::vector<int> offsets(c2.offsets.items, c2.offsets.items + c2.offsets.length);
  EXPECT_EQ(offsets, (std::vector<int>{-1, -1, -1, -1, 4, 5, 0})) << "r at 0, b at 4, q at 5, inherited statics -1";
  EXPECT_EQ(c2.ownStaticFieldCount(), 1);
  EXPECT_EQ(c2.ownInstanceFieldCount(), 1);
  EXPECT_EQ(c2.instancePrimitiveFields, 2);
  EXPECT_EQ(c2.instanceReferenceFields, 0);

  // A subclass that declares nothing: inherited instance fields only.
  _ClassInfo c3;
  fillExample(c3);
  c3.firstOwnField = c3.fields.length;
  c3.computeLayout();
  EXPECT_EQ(c3.instanceSize, 8);
  EXPECT_EQ(c3.ownStaticFieldCount(), 0);
  EXPECT_EQ(c3.offsets[5], -1) << "q belongs to C2";

  // Statics of mixed widths follow one another behind their 5-byte heads.
  _ClassInfo mixed;
  mixed.fields.push(new _FieldInfo('J', 1, STATIC));
  mixed.fields.push(new _FieldInfo(0, 2, STATIC));
  mixed.fields.push(new _FieldInfo('Z', 3, STATIC));
  mixed.computeLayout();
  EXPECT_EQ(mixed.offsets[2], 5);
  EXPECT_EQ(mixed.offsets[1], 11);
  EXPECT_EQ(mixed.offsets[0], 20);

  struct {
    const char* signature;
    bool primitiveArray, objectArray, classClass;
  } kinds[] = {{"[I", true, false, false},           {"[Ljava/lang/String;", false, true, false},
               {"[[I", false, true, false},          {"Ljava/lang/Class;", false, false, true},
               {"Ljava/lang/Object;", false, false, false}};
  for (const auto& kind : kinds) {
    _ClassInfo info;
    info.setKind(kind.signature);
    EXPECT_EQ(info.primitiveArrayClass, kind.primitiveArray) << kind.signature;
    EXPECT_EQ(info.objectArrayClass, kind.objectArray) << kind.signature;
    EXPECT_EQ(info.classClass, kind.classClass) << kind.signature;
  }
}

TEST_F(HeapDumpTest, PutFieldValueWritesOnlyWhatFitsItsField) {
  _ClassInfo c2;
  fillExample(c2);
  c2.fields.push(new _FieldInfo('D', StringPool::getStrIDImpl("d", false), 0));
  c2.computeLayout();  // d at 0, r at 8, b at 12
  const long block = 16;
  double negativeZero = -0.0;
  long negativeZeroBits;
  std::memcpy(&negativeZeroBits, &negativeZero, sizeof(negativeZeroBits));
  struct Case {
    const char* what;
    int index;
    long value;
    bool primitive, isStatic;
    const char* bytes;  // the block after the write
    const char* log;    // a line the write logs, or ""
  } cases[] = {
      {"an instance int", 6, 0x0BADF00D, true, false, "00 00 00 00 00 00 00 00 0B AD F0 0D 00 00 00 00", ""},
      {"zero is not written", 4, 0, true, false, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", ""},
      {"-0.0 is written", 7, negativeZeroBits, true, false, "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", ""},
      {"an index past the fields", 8, 5, true, false, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "warning: invalid field index: 8 C2 fieldCount=8 pe=1 se=0"},
      {"a static reported as instance", 5, 5, true, false, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "warning: field static/non-static mismatch: 5 C2 fn=q pe=1 se=0"},
      {"a reference into an int", 4, 5, false, false, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "warning: field primitive/reference mismatch: 4 C2 fn=b pe=0 se=0"},
      {"an inherited static", 3, 5, true, true, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zeroFile(64);
    std::string log;
    {
      FileMemoryMapper mapper(path.c_str(), 8, 48);
      ASSERT_TRUE(mapper.isOpened());
      log = logAppendedBy([&] { putFieldValue(&mapper, &c2, block, c.index, c.value, c.primitive, c.isStatic); });
    }
    EXPECT_EQ(hex(readAll(path).substr(block, 16)), c.bytes);
    if (*c.log == 0) {
      EXPECT_EQ(log.find("warning"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }

  // An instance field without an offset is a broken layout: the text is kept.
  c2.offsets[4] = -1;
  zeroFile(64);
  FileMemoryMapper mapper(path.c_str(), 8, 48);
  EXPECT_AGENT_FAILURE(putFieldValue(&mapper, &c2, block, 4, 7, true, false),
                       "invalid field offset: offset=-1 fieldIndex=4 C2 pe=1 se=0");
  ASSERT_NE(heapFailureText(), nullptr);
  EXPECT_EQ(std::string(heapFailureText()->text), "invalid field offset: offset=-1 fieldIndex=4 C2 pe=1 se=0");
}

// The placeholder walk holds an instance's field block back until the JVM
// has reported that instance's primitive fields, which then lie in it.
TEST_F(HeapDumpTest, AnInstanceBlockCarriesThePrimitiveFieldsReportedRightAfterIt) {
  _ClassInfo* c2 = new _ClassInfo();
  fillExample(*c2);
  c2->fields.push(new _FieldInfo('D', StringPool::getStrIDImpl("d", false), 0));
  c2->computeLayout();  // d at 0, r at 8, b at 12
  const jlong classTag = -9L & 0xFFFFFFFFL;
  ourClassInfoByTag->put(classTag, c2);
  ourTagCount = 10;
  ourInstanceFieldBlockPositions = new long[11]();
  jlong tag = -3L & 0xFFFFFFFFL;
  jlong otherTag = -4L & 0xFFFFFFFFL;
  auto field = [&](jlong* objectTag, int index, jvalue value, jvmtiPrimitiveType type) {
    jvmtiHeapReferenceInfo info = {};
    info.field.index = index;
    return dump_primitive_fields(JVMTI_HEAP_REFERENCE_FIELD, &info, classTag, objectTag, value, type, nullptr);
  };
  jvalue r, b, d, zero;
  r.i = 0x0BADF00D;
  b.i = 7;
  d.d = 1.5;
  zero.i = 0;
  std::string log;
  beginFieldBlocks(c2->instanceSize);
  std::string bytes = written([&](SnapshotWriter& w) {
    log = logAppendedBy([&] {
      EXPECT_EQ(dump_instance_and_object_array_placeholders(classTag, 24, &tag, -1, &w), JVMTI_VISIT_OBJECTS);
      EXPECT_EQ(field(&tag, 6, r, JVMTI_PRIMITIVE_TYPE_INT), JVMTI_VISIT_OBJECTS);
      EXPECT_EQ(field(&tag, 4, b, JVMTI_PRIMITIVE_TYPE_INT), JVMTI_VISIT_OBJECTS);
      EXPECT_EQ(field(&tag, 7, d, JVMTI_PRIMITIVE_TYPE_DOUBLE), JVMTI_VISIT_OBJECTS);
      EXPECT_EQ(field(&tag, 6, zero, JVMTI_PRIMITIVE_TYPE_INT), JVMTI_VISIT_OBJECTS);
      // An object the walk gave no block: logged as the patch pass would.
      EXPECT_EQ(field(&otherTag, 6, r, JVMTI_PRIMITIVE_TYPE_INT), JVMTI_VISIT_OBJECTS);
      endFieldBlocks(w);
    });
  });
  EXPECT_EQ(hex(bytes), "21 04 00 00 00 18 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 09 00 00 00 10 "
                        "3F F8 00 00 00 00 00 00 0B AD F0 0D 00 00 00 07");
  EXPECT_EQ(ourInstanceFieldBlockPositions[3], 26);
  EXPECT_NE(log.find("warning: no field block position: objectIndex=4 primitive field index=6 class=C2"),
            std::string::npos)
      << log;
  EXPECT_EQ(ourPrimitiveFieldTicks, 4) << "every field of a held block counts for the patch phase";
  EXPECT_FALSE(ourPrimitiveFieldsMissed);

  // A field of an object that has a block already written cannot go in:
  // the patch pass is told to report every field again.
  ourInstanceFieldBlockPositions[4] = 100;
  beginFieldBlocks(c2->instanceSize);
  written([&](SnapshotWriter& w) {
    EXPECT_EQ(field(&otherTag, 6, r, JVMTI_PRIMITIVE_TYPE_INT), JVMTI_VISIT_OBJECTS);
    endFieldBlocks(w);
  });
  EXPECT_TRUE(ourPrimitiveFieldsMissed);
}

TEST_F(HeapDumpTest, ObjectInfoFlagsFollowWhatIsKnownOfTheObject) {
  int klass = heap.addClass("LFoo;");
  int recorded = heap.addObject(klass, 16);
  enumerator().createObjectAllocator(FakeHeap::ref(recorded), ourThreadUnknown, -3);
  int withId = heap.addObject(klass, 16);
  enumerator().setObjectID(FakeHeap::ref(withId), 99);
  long generation = 5L << 32;
  struct Case {
    const char* what;
    long tag;
    long size;
    std::string head;  // flags, size, generation, and what follows
  } cases[] = {
      {"no record", generation | 0xFFFFFFF0L, 24, "04 00 00 00 18 00 00 00 05"},
      {"a size of 2^31", generation | 0xFFFFFFF0L, 1L << 31, "0C 00 00 00 00 80 00 00 00 00 00 00 05"},
      {"a persistent id", generation | heap.tag(withId), 24, "05 00 00 00 18 00 00 00 05 00 00 00 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = written([&](SnapshotWriter& w) { writeObjectInfoExt(w, c.tag, c.size); });
    EXPECT_EQ(hex(bytes), c.head);
  }
  // Allocation data: thread, frame 3 and the allocation time follow.
  std::string bytes = written([&](SnapshotWriter& w) { writeObjectInfoExt(w, generation | heap.tag(recorded), 16); });
  ASSERT_EQ(bytes.size(), 1u + 4 + 4 + 4 + 4 + 8);
  EXPECT_EQ(hex(bytes.substr(0, 17)), "06 00 00 00 10 00 00 00 05 " + hex(std::string("\0\0\0", 3)) + " " +
                                          hex(std::string(1, static_cast<char>(ourThreadUnknown->trn))) +
                                          " 00 00 00 03");
}

TEST_F(HeapDumpTest, DumpIdsCountUpInTagsAndStopBeforeTheyWrap) {
  Generations::ourCurrentGenerationID = 2;
  int counter = -1;
  EXPECT_EQ(updateTag(0, &counter), (2L << 32) | 0xFFFFFFFFL) << "id 1, generation stamped";
  EXPECT_EQ(updateTag((7L << 32) | 0xFFFFFFF0L, &counter), (7L << 32) | 0xFFFFFFFEL) << "id 2, generation kept";
  EXPECT_EQ(counter, -3);
  EXPECT_EQ(getObjectIndex((7L << 32) | 0xFFFFFFFEL), 2);
  EXPECT_EQ(getObjectIndex(0), 0);

  int klass = heap.addClass("LFoo;");
  int recorded = heap.addObject(klass, 16);
  enumerator().createObjectAllocator(FakeHeap::ref(recorded), ourThreadUnknown, -3);
  long tag = heap.tag(recorded);
  EXPECT_EQ(updateTag(tag, &counter), (2L << 32) | tag) << "a recorded object keeps its index";
  EXPECT_EQ(getObjectIndex(tag), 3) << "its dump id lives in the enumerator";

  counter = INT_MIN;
  EXPECT_AGENT_FAILURE(updateTag(0, &counter), "Cannot write a heap dump of more than 2147483647 objects");
  EXPECT_EQ(counter, INT_MIN);
}

TEST_F(HeapDumpTest, AStackRootNamesItsFrameByDepthAndItsLocal) {
  int method = XMethod::getByName("A", "run", "()", "void", "A.java", false);
  int f1 = XFrameStorage::getChild(0, method, 1);
  int f2 = XFrameStorage::getChild(f1, method, 2);
  jlong threadTag = -7L & 0xFFFFFFFFL;
  ourThreadAndFrameByTag->put(threadTag, ThreadAndFrame(4, f2));
  jmethodID id = reinterpret_cast<jmethodID>(0x1230);
  auto* locals = new XVector<StackLocal*, 10>();
  locals->push(new StackLocal(2, "keep"));
  ourStackLocalsByMethod->put(id, locals);
  ourTagCount = 100;
  ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_STACK_LOCAL", false);
  ourRootKind_JVMTI_HEAP_ROOT_JNI_LOCAL = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_JNI_LOCAL", false);
  int keep = StringPool::getStrIDImpl("keep", false);
  struct Case {
    const char* what;
    jlong thread;
    int depth;
    int slot;
    jvmtiHeapRootKind kind;
    int trn, threadObject, frame, name, rootKind;
  } cases[] = {
      {"the top frame", threadTag, 0, 2, JVMTI_HEAP_ROOT_STACK_LOCAL, 4, 7, f2, keep,
       ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL},
      {"one frame down", threadTag, 1, 3, JVMTI_HEAP_ROOT_STACK_LOCAL, 4, 7, f1, 0,
       ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL},
      {"depth 2 of a two-frame stack", threadTag, 2, 2, JVMTI_HEAP_ROOT_JNI_LOCAL, 4, 7, 0, keep,
       ourRootKind_JVMTI_HEAP_ROOT_JNI_LOCAL},
      {"a thread without ThreadInfo", -9L & 0xFFFFFFFFL, 0, 2, JVMTI_HEAP_ROOT_STACK_LOCAL, 0, 9, 0, keep,
       ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jlong objectTag = -42L & 0xFFFFFFFFL;
    jvmtiIterationControl control = JVMTI_ITERATION_ABORT;
    std::string bytes = written([&](SnapshotWriter& w) {
      control = stack_reference_callback_new(c.kind, 0, 16, &objectTag, c.thread, c.depth, id, c.slot, &w);
    });
    EXPECT_EQ(control, JVMTI_ITERATION_CONTINUE);
    std::string expected;
    for (int value : {42, c.rootKind, c.trn, c.threadObject, c.frame, c.name}) {
      for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<char>(value >> shift));
    }
    EXPECT_EQ(hex(bytes), hex(std::string(1, '\xFF') + expected));
  }

  // An improper root kind is logged and skipped; the walk goes on.
  jlong objectTag = -42L & 0xFFFFFFFFL;
  std::string log;
  std::string bytes = written([&](SnapshotWriter& w) {
    log = logAppendedBy([&] {
      EXPECT_EQ(stack_reference_callback_new(JVMTI_HEAP_ROOT_MONITOR, 0, 16, &objectTag, threadTag, 0, id, 2, &w),
                JVMTI_ITERATION_CONTINUE);
    });
  });
  EXPECT_EQ(bytes, "");
  EXPECT_NE(log.find("warning: stack_reference_callback_new: JVM passed improper root kind: 3"), std::string::npos);
}

TEST_F(HeapDumpTest, AFailingCallbackKeepsTheFirstTextAndAbortsTheRest) {
  ourTagCount = 10;
  ourInstanceFieldBlockPositions = new long[11]();
  jlong tag = -3L & 0xFFFFFFFFL;
  jlong unknownClass = 12345;
  // An object of a class without layout is skipped with a warning.
  std::string log;
  std::string bytes = written([&](SnapshotWriter& w) {
    log = logAppendedBy([&] {
      EXPECT_EQ(dump_instance_and_object_array_placeholders(unknownClass, 16, &tag, -1, &w), JVMTI_VISIT_OBJECTS);
    });
  });
  EXPECT_EQ(bytes, "");
  EXPECT_NE(log.find("warning: unknown class tag 12345; line="), std::string::npos) << log;
  EXPECT_EQ(heapFailureText(), nullptr);

  log = logAppendedBy([&] {
    EXPECT_EQ(dump_instance_and_object_array_placeholders(unknownClass, 16, &tag, -1, nullptr), JVMTI_VISIT_ABORT);
    jvmtiHeapReferenceInfo info = {};
    jlong referrer = -4L & 0xFFFFFFFFL;
    EXPECT_EQ(fill_references(JVMTI_HEAP_REFERENCE_FIELD, &info, 0, unknownClass, 16, &tag, &referrer, -1, nullptr),
              JVMTI_VISIT_ABORT);
  });
  EXPECT_EQ(log.find("exception caught"), std::string::npos) << "nothing reaches the guard of the JVM";
  EXPECT_EQ(log.find("unknown class tag"), std::string::npos) << "after a failure callbacks do nothing";
  try {
    throwIfHeapFailed();
    ADD_FAILURE() << "no failure thrown";
  } catch (const HeapDumpFailure& failure) {
    EXPECT_EQ(std::string(failure.text.text), "assertion failed: value is NULL");
  }
  EXPECT_EQ(heapFailureText(), nullptr);
}

// A referee without an id of this snapshot (made after the numbering:
// untagged, or recorded with no dump id yet; or a stale id past the count)
// is null wherever it stands: in an array element, in a field, in a class's
// constant-pool list.
TEST_F(HeapDumpTest, AReferenceToAnObjectMadeAfterTheNumberingIsNull) {
  ourTagCount = 10;
  ourInstanceFieldBlockPositions = new long[11]();
  ourArrayLengths = new int[11]();
  const jlong arrayClass = -11L & 0xFFFFFFFFL, holderClass = -12L & 0xFFFFFFFFL;
  const jlong classClass = -13L & 0xFFFFFFFFL, ownClass = -14L & 0xFFFFFFFFL;
  auto layout = [](const char* signature) {
    _ClassInfo* info = new _ClassInfo();
    info->setKind(signature);
    return info;
  };
  ourClassInfoByTag->put(arrayClass, layout("[Ljava/lang/Object;"));
  _ClassInfo* holder = layout("LHolder;");
  holder->fields.push(new _FieldInfo(0, StringPool::getStrIDImpl("next", false), 0));
  holder->computeLayout();
  ourClassInfoByTag->put(holderClass, holder);
  ourClassInfoByTag->put(classClass, layout("Ljava/lang/Class;"));
  _ClassInfo* own = layout("LOwn;");
  ourClassInfoByTag->put(ownClass, own);
  // Object 2 is an Object[1] with its element at 16, object 3 a Holder
  // with its field at 24.
  ourInstanceFieldBlockPositions[2] = 16;
  ourArrayLengths[2] = 1;
  ourInstanceFieldBlockPositions[3] = 24;

  int klass = heap.addClass("LFoo;");
  int recorded = heap.addObject(klass, 16);
  enumerator().createObjectAllocator(FakeHeap::ref(recorded), ourThreadUnknown, -3);
  struct Case {
    const char* what;
    jlong referee;
    const char* written;  // both blocks after the walk
    size_t constantPoolEntries;
  } cases[] = {
      {"an object of the snapshot", -7L & 0xFFFFFFFFL, "00 00 00 07 00 00 00 00 00 00 00 07", 1},
      {"a recorded object made after the numbering", heap.tag(recorded), "00 00 00 00 00 00 00 00 00 00 00 00", 0},
      {"an id past the count", -11L & 0xFFFFFFFFL, "00 00 00 00 00 00 00 00 00 00 00 00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zeroFile(64);
    own->dumpInfo.constantPoolObjects.clear();
    own->dumpInfo.constantPoolIndexes.clear();
    {
      FileMemoryMapper mapper(path.c_str(), 8, 48);
      ASSERT_TRUE(mapper.isOpened());
      jlong referee = c.referee;
      jlong array = -2L & 0xFFFFFFFFL, instance = -3L & 0xFFFFFFFFL, ownTag = ownClass;
      jvmtiHeapReferenceInfo info = {};
      EXPECT_EQ(fill_references(JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT, &info, 0, arrayClass, 16, &referee, &array, -1,
                                &mapper),
                JVMTI_VISIT_OBJECTS);
      EXPECT_EQ(fill_references(JVMTI_HEAP_REFERENCE_FIELD, &info, 0, holderClass, 16, &referee, &instance, -1,
                                &mapper),
                JVMTI_VISIT_OBJECTS);
      info.constant_pool.index = 5;
      EXPECT_EQ(fill_references(JVMTI_HEAP_REFERENCE_CONSTANT_POOL, &info, 0, classClass, 16, &referee, &ownTag, -1,
                                &mapper),
                JVMTI_VISIT_OBJECTS);
    }
    EXPECT_EQ(hex(readAll(path).substr(16, 12)), c.written);
    EXPECT_EQ(static_cast<size_t>(own->dumpInfo.constantPoolObjects.length), c.constantPoolEntries);
    EXPECT_EQ(own->dumpInfo.constantPoolIndexes.length, own->dumpInfo.constantPoolObjects.length);
  }
}

TEST_F(HeapDumpTest, TheObjectCountIsRightAlignedInTenCharacters) {
  std::string bytes = written([&](SnapshotWriter& w) {
    w.writeString("oid_count");
    w.objectCountOffset = w.currentPosition();
    w.writeString("         0");
    w.writeInt(0x7A7A7A7A);
    writeObjectCount(w, 1234);
    w.writeByte(0x21);
  });
  EXPECT_EQ(bytes.substr(13, 14), std::string("\0\0\0\x0a      1234", 14));
  EXPECT_EQ(hex(bytes.substr(27)), "7A 7A 7A 7A 21") << "the writer goes on at the end";
}

// A heap the object pass walks through a scripted IterateThroughHeap: an
// instance with primitive fields, one with none set, an int[], an empty
// byte[] and an Object[], reported in the order a JVM reports them.
struct ScriptedObject {
  jlong classTag;
  jlong size;
  jlong tag;
  jint length;
  std::vector<std::pair<int, jvalue> > intFields;  // index, value
  jvmtiPrimitiveType elementType;
  std::vector<jint> elements;
};
std::vector<ScriptedObject>* ourScript = nullptr;
int ourWalks = 0;
int ourObjectsVisited = 0;

jvmtiError JNICALL scriptedIterate(jvmtiEnv*, jint, jclass klass, const jvmtiHeapCallbacks* callbacks,
                                   const void* userData) {
  ourWalks++;
  void* data = const_cast<void*>(userData);
  for (ScriptedObject& o : *ourScript) {
    if (klass != nullptr) continue;  // no class objects here
    ourObjectsVisited++;
    if (callbacks->heap_iteration_callback != nullptr &&
        (callbacks->heap_iteration_callback(o.classTag, o.size, &o.tag, o.length, data) & JVMTI_VISIT_ABORT)) {
      return JVMTI_ERROR_NONE;
    }
    for (auto& [index, value] : o.intFields) {
      if (callbacks->primitive_field_callback == nullptr) break;
      jvmtiHeapReferenceInfo info = {};
      info.field.index = index;
      if (callbacks->primitive_field_callback(JVMTI_HEAP_REFERENCE_FIELD, &info, o.classTag, &o.tag, value,
                                              JVMTI_PRIMITIVE_TYPE_INT, data) &
          JVMTI_VISIT_ABORT) {
        return JVMTI_ERROR_NONE;
      }
    }
    if (o.length >= 0 && o.elementType != 0 && callbacks->array_primitive_value_callback != nullptr &&
        (callbacks->array_primitive_value_callback(o.classTag, o.size, &o.tag, o.length, o.elementType,
                                                   o.elements.data(), data) &
         JVMTI_VISIT_ABORT)) {
      return JVMTI_ERROR_NONE;
    }
  }
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL noReferences(jvmtiEnv*, jint, jclass, jobject, const jvmtiHeapCallbacks*, const void*) {
  return JVMTI_ERROR_NONE;
}

// Every fallback of the object pass gives, after the patch pass, the bytes
// and records of the one-walk path: two walks when a segment split may be
// due or no aside file can be made, the patch pass filling a field block
// that could not be held, and the aside file copied through a buffer onto
// an append-only descriptor.
TEST_F(HeapDumpTest, EveryFallbackOfTheObjectPassWritesWhatTheOneWalkWrites) {
  const jlong c2Tag = -9L & 0xFFFFFFFFL, objectsTag = -10L & 0xFFFFFFFFL, intsTag = -11L & 0xFFFFFFFFL;
  auto tagOf = [](int id) -> jlong { return -static_cast<jlong>(id) & 0xFFFFFFFFL; };
  auto i32 = [](jint v) {
    jvalue value;
    value.j = 0;
    value.i = v;
    return value;
  };

  struct Case {
    const char* name;
    bool splitDue;
    bool missingDirectory;
    bool appendOnly;
    long largestBlock;  // 0: the default, the layout's size
    int walks;
  };
  const Case cases[] = {
      {"one walk", false, false, false, 0, 1},
      {"a split may be due", true, false, false, 0, 2},
      {"no aside file", false, true, false, 0, 2},
      {"a block not held", false, false, false, 4, 1},
      {"append-only descriptor", false, false, true, 0, 1},
  };
  std::string baseline;
  std::vector<ObjectDump> baselineObjects;
  HeapDumpTestHooks savedHooks = ourHeapDumpTestHooks;
  jvmtiEnv* savedJvmti = ourJVMTI;
  jvmtiInterface_1_ table = {};
  table.IterateThroughHeap = scriptedIterate;
  table.FollowReferences = noReferences;
  _jvmtiEnv scripted = {};
  scripted.functions = &table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    releaseHeapDumpState();
    _ClassInfo* c2 = new _ClassInfo();
    fillExample(*c2);  // r at 0, b at 4 (indexes 6, 4)
    _ClassInfo* objects = new _ClassInfo();
    objects->objectArrayClass = true;
    _ClassInfo* ints = new _ClassInfo();
    ints->primitiveArrayClass = true;
    ourClassInfoByTag->put(c2Tag, c2);
    ourClassInfoByTag->put(objectsTag, objects);
    ourClassInfoByTag->put(intsTag, ints);
    std::vector<ScriptedObject> script = {
        {c2Tag, 24, tagOf(1), -1, {{6, i32(0x0BADF00D)}, {4, i32(7)}}, JVMTI_PRIMITIVE_TYPE_INT, {}},
        {intsTag, 28, tagOf(2), 3, {}, JVMTI_PRIMITIVE_TYPE_INT, {1, 2, -3}},
        {c2Tag, 24, tagOf(3), -1, {}, JVMTI_PRIMITIVE_TYPE_INT, {}},
        {objectsTag, 24, tagOf(4), 2, {}, static_cast<jvmtiPrimitiveType>(0), {}},
        {intsTag, 16, tagOf(5), 0, {}, JVMTI_PRIMITIVE_TYPE_BYTE, {}},
        {c2Tag, 24, tagOf(6), -1, {{4, i32(-1)}}, JVMTI_PRIMITIVE_TYPE_INT, {}},
    };
    ourScript = &script;
    ourWalks = 0;
    ourJVMTI = &scripted;
    ourHeapDumpTestHooks.segmentSplitDue = c.splitDue;
    const long count = 6;
    ourTagCount = count;
    ourArrayLengths = new int[count + 1]();
    ourInstanceFieldBlockPositions = new long[count + 1]();

    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | (c.appendOnly ? O_APPEND : 0), 0600);
    ASSERT_GE(fd, 0);
    long placeholderEnd = 0;
    XStringImpl<char> asidePath((c.missingDirectory ? directory + "/missing/dump.bin" : path).c_str());
    {
      SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
      writeObjectRecords(asidePath, writer, count, c.largestBlock > 0 ? c.largestBlock : c2->instanceSize,
                         &placeholderEnd);
      writer.flush();
      EXPECT_EQ(std::string(writer.errorText.text), "");
    }
    close(fd);
    EXPECT_EQ(ourWalks, c.walks);
    EXPECT_EQ(ourPrimitiveFieldsMissed, c.largestBlock > 0);
    XStringImpl<char> patched = patchFieldValues(XStringImpl<char>(path.c_str()), 0, placeholderEnd,
                                                 reinterpret_cast<jclass>(0x10));
    EXPECT_EQ(std::string(patched.text), "");
    ourJVMTI = savedJvmti;
    ourScript = nullptr;
    ourHeapDumpTestHooks = savedHooks;

    // The records read back from a file around them.
    std::string bytes = readAll(path);
    std::string file(18, 'M');
    file += std::string(1, '\0') + std::string("\0\0\0\4", 4) + std::string(8, '\0');
    file += std::string("\x25\0\0\0\0\0\0\0\5\1\0\0\0\0", 14);
    file += '\x1C' + std::string(4, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) file += static_cast<char>(bytes.size() >> shift);
    file += bytes;
    std::vector<ObjectDump> read = HeapDump::read(SnapshotFile::parse(file)).objects;
    if (baseline.empty()) {
      baseline = bytes;
      baselineObjects = read;
      ASSERT_EQ(read.size(), 6u);
      EXPECT_EQ(hex(read[0].block), "0B AD F0 0D 00 00 00 07");
      std::vector<int> ids;
      for (const ObjectDump& o : read) ids.push_back(o.id);
      EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 6, 2, 5})) << "the placeholders, then the primitive arrays";
      EXPECT_EQ(hex(read[1].block), "00 00 00 00 00 00 00 00") << "an instance without values";
      EXPECT_EQ(read[2].tag, 0x22);
      EXPECT_EQ(hex(read[3].block), "00 00 00 00 FF FF FF FF");
      EXPECT_EQ(read[4].tag, 0x23);
      EXPECT_EQ(hex(read[4].block), "00 00 00 01 00 00 00 02 FF FF FF FD");
      EXPECT_EQ(read[5].length, 0);
      continue;
    }
    ASSERT_EQ(read.size(), baselineObjects.size());
    for (size_t i = 0; i < read.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(read[i].tag, baselineObjects[i].tag);
      EXPECT_EQ(read[i].id, baselineObjects[i].id);
      EXPECT_EQ(read[i].classId, baselineObjects[i].classId);
      EXPECT_EQ(read[i].length, baselineObjects[i].length);
      EXPECT_EQ(read[i].elementType, baselineObjects[i].elementType);
      EXPECT_EQ(read[i].info.size, baselineObjects[i].info.size);
      EXPECT_EQ(hex(read[i].block), hex(baselineObjects[i].block));
    }
    EXPECT_EQ(hex(bytes), hex(baseline));
  }
}

// A disk that fills up during the object pass: the walk ends within a few
// records of the first failed write, and the pass fails with the writer's
// text, whichever way its records go.
TEST_F(HeapDumpTest, AFailedWriteEndsTheObjectWalk) {
  const jlong arraysTag = -40L & 0xFFFFFFFFL;
  const int count = 16;
  struct Case {
    const char* name;
    bool splitDue;
  };
  const Case cases[] = {{"one walk", false}, {"two walks", true}};
  HeapDumpTestHooks savedHooks = ourHeapDumpTestHooks;
  jvmtiEnv* savedJvmti = ourJVMTI;
  jvmtiInterface_1_ table = {};
  table.IterateThroughHeap = scriptedIterate;
  _jvmtiEnv scripted = {};
  scripted.functions = &table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    releaseHeapDumpState();
    _ClassInfo* arrays = new _ClassInfo();
    arrays->objectArrayClass = true;
    ourClassInfoByTag->put(arraysTag, arrays);
    // Object arrays of a buffer's worth of element placeholders each.
    std::vector<ScriptedObject> script;
    for (int id = 1; id <= count; id++) {
      script.push_back({arraysTag, 1L << 20, -static_cast<jlong>(id) & 0xFFFFFFFFL, 262144, {},
                        static_cast<jvmtiPrimitiveType>(0), {}});
    }
    ourScript = &script;
    ourObjectsVisited = 0;
    ourJVMTI = &scripted;
    ourHeapDumpTestHooks.segmentSplitDue = c.splitDue;
    ourTagCount = count;
    ourArrayLengths = new int[count + 1]();
    ourInstanceFieldBlockPositions = new long[count + 1]();
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    bool stopped = false;
    {
      SnapshotWriter writer(full, AbstractWriter::BIG_ENDIAN_ORDER);
      long placeholderEnd = 0;
      try {
        writeObjectRecords(XStringImpl<char>(path.c_str()), writer, count, 0, &placeholderEnd);
      } catch (const HeapDumpFailure& failure) {
        stopped = true;
        EXPECT_STREQ(failure.text.text, "") << "the writer's text is the one to report";
      }
      EXPECT_STREQ(writer.errorText.text, "No space left on device");
    }
    close(full);
    ourJVMTI = savedJvmti;
    ourScript = nullptr;
    ourHeapDumpTestHooks = savedHooks;
    EXPECT_TRUE(stopped);
    EXPECT_LT(ourObjectsVisited, count / 2) << "the walk went on after the failure";
  }
}

// A sparse file puts the open segment near the 4 GiB limit of a record.
TEST_F(HeapDumpTest, ASegmentThatWouldPassTheRecordLimitIsContinuedInANewOne) {
  const long far = 0xFFFFFF00L;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    writer.beginTag(HEAP_DUMP_SEGMENT_TAG);
    writer.seekTo(far);
    writer.writeByte(0x20);
    segmentRollover(writer, 0xF0);  // 0xFFFFFF01 - 5 + 0xF0 still fits
    EXPECT_EQ(writer.currentPosition(), far + 1);
    segmentRollover(writer, 0x200);
    EXPECT_EQ(writer.currentPosition(), far + 1 + 9);
    writer.writeByte(0x21);
    writer.endTag();
    EXPECT_EQ(std::string(writer.errorText.text), "");
  }
  unsigned char head[9];
  ASSERT_EQ(pread(fd, head, 9, 0), 9);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(head), 9)), "1C 00 00 00 00 FF FF FE F8");
  unsigned char next[11];
  ASSERT_EQ(pread(fd, next, 11, far), 11);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(next), 11)), "20 1C 00 00 00 00 00 00 00 01 21");
  close(fd);
}

}  // namespace
}  // namespace kpxtest

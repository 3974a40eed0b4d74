// The global frame tree: child order and stamps, recursion, the probe
// callback cut, method and line lookups through JVMTI with their caches and
// failures, stack conversion and the diagnostic texts.
#include "agent/cpu/tests/CpuTestSupport.h"

namespace kpxtest {
namespace {

class FrameStorageTest : public CpuTest {};

TEST_F(FrameStorageTest, ChildrenKeepCreationOrderAndRestampTheLinks) {
  db()->currentStamp = 2;
  int a = XFrameStorage::getChild(0, 100);
  int b = XFrameStorage::getChild(0, 200);
  EXPECT_EQ(XFrameStorage::getChild(0, 100), a);
  EXPECT_EQ(frame(0)->firstChild, a);
  EXPECT_EQ(frame(a)->nextSibling, b);
  db()->currentStamp = 5;
  int c = XFrameStorage::getChild(0, 300);
  EXPECT_EQ(frame(b)->nextSibling, c);
  EXPECT_EQ(frame(c)->parent, 0);
  EXPECT_EQ(frame(c)->codePoint, 300);
  EXPECT_EQ(frame(c)->firstChild, -1);
  EXPECT_EQ(frame(0)->stamp, 5) << "the parent is restamped";
  EXPECT_EQ(frame(b)->stamp, 5) << "the previous last child is restamped";
  EXPECT_EQ(frame(a)->stamp, 2);
  EXPECT_AGENT_FAILURE(XFrameStorage::getChild(-1, 100), "assertion failed");
}

// A frame with many children (a dispatch site) finds them through an index
// as well: each is found again, apart from a sibling frame's children
// under the same code points, and the list keeps every child once, in
// creation order.
TEST_F(FrameStorageTest, AFrameWithManyChildrenFindsEachAgainAndKeepsItsList) {
  const int children = 100;
  int sibling = XFrameStorage::getChild(0, 7);
  std::vector<int> underRoot = {sibling};
  std::vector<int> underSibling;
  for (int i = 0; i < children; i++) {
    underRoot.push_back(XFrameStorage::getChild(0, 1000 + i));
    underSibling.push_back(XFrameStorage::getChild(sibling, 1000 + i));
  }
  for (int i = 0; i < children; i++) {
    EXPECT_EQ(XFrameStorage::getChild(0, 1000 + i), underRoot[i + 1]);
    EXPECT_EQ(XFrameStorage::getChild(sibling, 1000 + i), underSibling[i]);
  }
  std::vector<int> listed;
  for (int child = frame(0)->firstChild; child >= 0; child = frame(child)->nextSibling) listed.push_back(child);
  EXPECT_EQ(listed, underRoot);
}

TEST_F(FrameStorageTest, RecursionAndTheProbeCallbackCut) {
  int a = method("p.A", "a");
  int p = method("p.P", "onEnter", METHOD_FLAG_PROBE_CALLBACK);
  int b = method("p.B", "b");
  int c = method("p.C", "c");
  int fa = XFrameStorage::getChild(0, a, 0);
  int fp = XFrameStorage::getChild(fa, p, 3);
  int fb = XFrameStorage::getChild(fp, b, 4);
  int fc = XFrameStorage::getChild(fb, c, 5);
  int fa2 = XFrameStorage::getChild(fc, a, 6);
  EXPECT_FALSE(XFrameStorage::isRecursive(0));
  EXPECT_FALSE(XFrameStorage::isRecursive(fc));
  EXPECT_TRUE(XFrameStorage::isRecursive(fa2));

  EXPECT_EQ(XFrameStorage::findInstrumentedMethod(fc), fa);
  EXPECT_EQ(XFrameStorage::findInstrumentedMethod(fa), fa) << "no callback on the path";
  EXPECT_EQ(XFrameStorage::findInstrumentedMethod(0), 0);
  int rootCallback = XFrameStorage::getChild(0, p, 0);
  int under = XFrameStorage::getChild(rootCallback, b, 1);
  EXPECT_EQ(XFrameStorage::findInstrumentedMethod(under), 0) << "callback directly under the root";
}

TEST_F(FrameStorageTest, MethodLookupNamesLambdasAndAbsorbsFailures) {
  FakeClass* lambda = fake.addClass("La/B$$Lambda$14.1234567;", "B.java");
  FakeClass* hex = fake.addClass("La/B$$Lambda$14.0x1f;", "B.java");
  FakeClass* broken = fake.addClass("Lx/Y;", "");
  broken->sourceError = JVMTI_ERROR_ABSENT_INFORMATION;
  FakeMethod* run = fake.addMethod(lambda, "run", "(IJ)Ljava/lang/String;");
  FakeMethod* other = fake.addMethod(hex, "run", "()V");
  FakeMethod* noName = fake.addMethod(broken, "x", "()V");
  noName->nameError = JVMTI_ERROR_INVALID_METHODID;
  FakeMethod* noClass = fake.addMethod(broken, "y", "()V");
  noClass->classError = JVMTI_ERROR_INVALID_METHODID;

  struct Case {
    FakeMethod* method;
    const char* className;
    const char* name;
    const char* parameters;
    const char* returnType;
    const char* source;
  };
  const Case cases[] = {
      {run, "a.B$$Lambda$14", "run", "(int, long)", "java.lang.String", "B.java"},
      {other, "a.B$$Lambda$14.0x1f", "run", "()", "void", "B.java"},
      {noName, "x.Y", "<unknown>", "()", "", ""},
      {noClass, "<unknown>", "y", "()", "void", ""},
  };
  for (const Case& c : cases) {
    int index = XFrameStorage::getMethodById(fake.jni(), FakeJvmtiEnv::idOf(c.method));
    ASSERT_GT(index, 0);
    MethodRecord* record = ourMethodTable->getRecord(index, false);
    EXPECT_EQ(textOf(record->className), c.className);
    EXPECT_EQ(textOf(record->methodName), c.name);
    EXPECT_EQ(textOf(record->parameters), c.parameters);
    EXPECT_EQ(textOf(record->returnType), c.returnType);
    EXPECT_EQ(textOf(record->sourceName), c.source);
  }
  int names = fake.callCount("GetMethodName");
  XFrameStorage::getMethodById(fake.jni(), FakeJvmtiEnv::idOf(run));
  EXPECT_EQ(fake.callCount("GetMethodName"), names) << "cached for the run";
  EXPECT_EQ(str(cutLambdaSuffix(XStringImpl<char>("a.B.1234"))), "a.B.1234");
  EXPECT_AGENT_FAILURE(XFrameStorage::getMethodById(fake.jni(), nullptr), "assertion failed: value is NULL");
}

TEST_F(FrameStorageTest, LineNumbersFromTheTableAndRememberedMisses) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeMethod* lined = fake.addMethod(klass, "m", "()V", {{0, 10}, {5, 11}, {9, 0}});
  FakeMethod* bare = fake.addMethod(klass, "n", "()V");
  FakeMethod* late = fake.addMethod(klass, "o", "()V", {{4, 20}});
  jmethodID id = FakeJvmtiEnv::idOf(lined);
  struct Case {
    jmethodID id;
    int method;
    jlocation location;
    int line;
  };
  const Case cases[] = {
      {id, 1, 0, 10},
      {id, 1, 4, 10},
      {id, 1, 5, 11},
      {id, 1, 7, 11},
      {id, 1, 9, 0},
      {id, 1, 50, 0},
      {id, 1, -1, 0},
      {FakeJvmtiEnv::idOf(bare), 2, 3, 0},
      {FakeJvmtiEnv::idOf(late), 3, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XFrameStorage::getLineNumber(c.id, c.method, c.location), c.line) << c.location;
  }
  int asked = fake.callCount("GetLineNumberTable");
  for (const Case& c : cases) XFrameStorage::getLineNumber(c.id, c.method, c.location);
  EXPECT_EQ(fake.callCount("GetLineNumberTable"), asked) << "answers and misses are both remembered";
  EXPECT_EQ(asked, 8) << "a negative location never asks";
}

TEST_F(FrameStorageTest, SampledStacksGetCallerLinesAndAnOwnLineFrame) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeMethod* mainMethod = fake.addMethod(klass, "main", "([Ljava/lang/String;)V", {{0, 3}, {8, 4}});
  FakeMethod* hidden = fake.addMethod(fake.addClass("Lcom/tessaro/runtime/Callback;", "C.java"), "h", "()V", {{0, 50}});
  FakeMethod* work = fake.addMethod(klass, "work", "(J)J", {{0, 30}, {6, 31}});
  jvmtiFrameInfo frames[3] = {
      {FakeJvmtiEnv::idOf(work), 6}, {FakeJvmtiEnv::idOf(hidden), 0}, {FakeJvmtiEnv::idOf(mainMethod), 8}};
  jvmtiStackInfo stack{};
  stack.frame_buffer = frames;
  stack.frame_count = 3;
  int top = XFrameStorage::fillCurrentFrameJVMTIForSampling(fake.jni(), stack);
  // root -> main (line 0) -> work (called at line 4: the hidden frame kept
  // main's line) -> <<own>> line 31.
  ASSERT_GT(top, 0);
  EXPECT_EQ(XFrameStorage::getMethodOfFrame(top), ownLineNumberMethod);
  EXPECT_EQ(CodePointStorage::getLine(frame(top)->codePoint), 31);
  int workFrame = frame(top)->parent;
  EXPECT_EQ(str(XFrameStorage::getMethodDescriptionByFrame(workFrame)).substr(0, 8), "method #");
  EXPECT_EQ(CodePointStorage::getLine(frame(workFrame)->codePoint), 4);
  int mainFrame = frame(workFrame)->parent;
  EXPECT_EQ(frame(mainFrame)->parent, 0);
  EXPECT_EQ(frame(mainFrame)->codePoint, XFrameStorage::getMethodOfFrame(mainFrame));

  AsyncCallFrame async[2] = {{0, nullptr}, {0, nullptr}};
  EXPECT_EQ(XFrameStorage::fillCurrentFrameForAsyncSampling(fake.jni(), 2, async), 0);
  AsyncCallFrame noLine[1] = {{0, FakeJvmtiEnv::idOf(fake.addMethod(klass, "q", "()V"))}};
  int single = XFrameStorage::fillCurrentFrameForAsyncSampling(fake.jni(), 1, noLine);
  EXPECT_EQ(frame(single)->parent, 0) << "a top line of 0 gets no own-line frame";
}

TEST_F(FrameStorageTest, RootsCollectLocalVariables) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeMethod* m = fake.addMethod(klass, "m", "()V");
  m->locals = {{0, "this"}, {1, ""}, {2, "count"}};
  jvmtiFrameInfo frames[1] = {{FakeJvmtiEnv::idOf(m), 0}};
  jvmtiStackInfo stack{};
  stack.frame_buffer = frames;
  stack.frame_count = 1;
  XMap<jmethodID, XVector<StackLocal*, 10>*> locals(16);
  int top = XFrameStorage::fillCurrentFrameJvmtiForRoots(fake.jni(), stack, &locals);
  EXPECT_GT(top, 0);
  XVector<StackLocal*, 10>* list = locals.get(FakeJvmtiEnv::idOf(m), nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->length, 2);
  EXPECT_EQ(list->items[1]->slot, 2);
  EXPECT_EQ(textOf(list->items[1]->name), "count");
  for (int i = 0; i < list->length; i++) delete list->items[i];
  delete list;
  EXPECT_AGENT_FAILURE(XFrameStorage::fillCurrentFrameJvmtiForRoots(fake.jni(), stack, nullptr),
                       "assertion failed: value is NULL");
}

TEST_F(FrameStorageTest, StackText) {
  EXPECT_EQ(str(XFrameStorage::getStackTraceByFrame(0)), "stack for frame 0:\n\n");
  int a = method("p.A", "a");
  int f = XFrameStorage::getChild(0, a, 0);
  std::string expected = "stack for frame " + std::to_string(f) + ":\n #" + std::to_string(a) + " p.A.a()\n\n";
  EXPECT_EQ(str(XFrameStorage::getStackTraceByFrame(f)), expected);
}

}  // namespace
}  // namespace kpxtest

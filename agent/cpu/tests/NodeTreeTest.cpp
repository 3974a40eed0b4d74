// The call-node tree: node numbering and sibling placement, own-line nodes,
// stack walks (hidden methods, traced methods, deep stacks), caches and the
// pseudo nodes, and node-to-frame conversion by ThreadInfo.
#include <memory>

#include "agent/cpu/tests/CpuTestSupport.h"
#include "cpu/NodeTree.h"

namespace kpxtest {
namespace {

class NodeTreeTest : public CpuTest {
 protected:
  std::unique_ptr<XNodeTree> tree = std::make_unique<XNodeTree>();

  void TearDown() override {
    tree.reset();
    CpuTest::TearDown();
  }
};

TEST_F(NodeTreeTest, FreshNodesStepByThreeAndSiblingsFillTheGap) {
  int first = tree->getChildNode(0, 100);
  EXPECT_EQ(first, 1);
  int child = tree->getChildNode(first, 200);
  EXPECT_EQ(child, 4);
  EXPECT_EQ(tree->getChildNode(0, 101), 3) << "second child of the root behind its first";
  EXPECT_EQ(tree->getChildNode(child, 300), 7);
  EXPECT_EQ(tree->getChildNode(first, 201), 6) << "second child of node 1 whose first child is 4";
  EXPECT_EQ(tree->getChildNode(first, 202), 10) << "third child: the next fresh number";
  EXPECT_EQ(tree->getChildNode(first, 201), 6);
  EXPECT_EQ(tree->parentOf(6), first);
  EXPECT_EQ(tree->codePointOf(6), 201);
}

TEST_F(NodeTreeTest, ArrayGrowsAndTheScanReusesSkippedEntries) {
  // A chain: fresh nodes skip two entries each, which the free-entry scan
  // hands out once the fresh range is used up, before the array grows.
  int node = 0;
  for (int i = 0; i < XNodeTree::INITIAL_NODES - 1; i++) node = tree->getChildNode(node, 1000 + i);
  EXPECT_EQ(tree->capacity, XNodeTree::INITIAL_NODES);
  EXPECT_EQ(tree->scanPosition, XNodeTree::INITIAL_NODES);
  node = tree->getChildNode(node, 1);
  EXPECT_EQ(tree->capacity, XNodeTree::INITIAL_NODES + XNodeTree::GROWTH_NODES);
  EXPECT_EQ(node, XNodeTree::INITIAL_NODES);
  // Past the fresh range, the free-entry scan hands out skipped entries.
  XNodeTree full;
  full.nextFresh = full.capacity;
  EXPECT_EQ(full.allocateFreeNode(), 1);
  EXPECT_EQ(full.scanPosition, 2);
}

TEST_F(NodeTreeTest, OwnLineChildNodes) {
  EXPECT_EQ(tree->tryGetOwnLineChildNode(0, 7), 0);
  int n = tree->getChildNode(0, 100);
  EXPECT_EQ(tree->tryGetOwnLineChildNode(n, 0), n);
  int own = tree->tryGetOwnLineChildNode(n, 7);
  EXPECT_EQ(tree->codePointOf(own), CodePointStorage::getCodePoint(ownLineNumberMethod, 7));
}

TEST_F(NodeTreeTest, StackWalks) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeClass* agent = fake.addClass("Lcom/tessaro/runtime/Callback;", "Callback.java");
  FakeMethod* outer = fake.addMethod(klass, "outer", "()V", {{0, 10}});
  FakeMethod* hidden = fake.addMethod(agent, "hook", "()V", {{0, 90}});
  FakeMethod* inner = fake.addMethod(klass, "inner", "()V", {{0, 20}});
  fake.currentStack = {{inner, 0}, {hidden, 0}, {outer, 0}};
  int line = -1;
  int node = tree->fillCurrentNodeJvmti_notForTracing_noOwnLine(fake.jni(), &line);
  EXPECT_EQ(line, 20);
  int innerMethod = tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(inner));
  EXPECT_EQ(tree->codePointOf(node), CodePointStorage::getCodePoint(innerMethod, 10)) << "line of the caller";
  int withOwn = tree->fillCurrentNodeJvmti_notForTracing_withOwnLine(fake.jni());
  EXPECT_EQ(tree->parentOf(withOwn), node);

  // Only methods instrumented for tracing enter a traced stack.
  int outerMethod = tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(outer));
  ourMethodTable->getRecord(innerMethod, false)->flags |= METHOD_FLAG_INSTRUMENTED;
  ourMethodTable->getRecord(outerMethod, false)->flags |= METHOD_FLAG_INSTRUMENTED | METHOD_FLAG_EXCLUDED;
  int traced = tree->fillCurrentNodeJvmti_forTracing(fake.jni(), true);
  EXPECT_EQ(tree->parentOf(traced), 0);
  EXPECT_EQ(tree->codePointOf(traced), innerMethod) << "a rejected caller resets the caller line";

  fake.currentStack = {{hidden, 0}};
  EXPECT_EQ(tree->fillCurrentNodeJvmti_notForTracing_noOwnLine(fake.jni(), &line), 0);
  fake.currentStack.clear();
  EXPECT_EQ(tree->fillCurrentNodeJvmti_notForTracing_noOwnLine(fake.jni(), &line), 0);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(tree->getTopMethodIndex(fake.jni()), 0);
  fake.stackTraceError = JVMTI_ERROR_WRONG_PHASE;
  EXPECT_AGENT_FAILURE(tree->fillCurrentNodeJvmti_notForTracing_noOwnLine(fake.jni(), &line), "ERROR: JVMTI error");
}

// Right after a redefinition the JVM can hand a stale word for a frame
// whose id it is making: a stack with an id the tree has not met is fetched
// again until two fetches agree, and one that never agrees walks nothing.
TEST_F(NodeTreeTest, AStackWithIdsNotMetYetIsFetchedUntilTwoFetchesAgree) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeMethod* outer = fake.addMethod(klass, "outer", "()V", {{0, 10}});
  FakeMethod* inner = fake.addMethod(klass, "inner", "()V", {{0, 20}});
  FakeMethod* stale = fake.addMethod(klass, "stale", "()V", {{0, 30}});
  const std::vector<FakeFrame> real = {{inner, 0}, {outer, 0}};
  const std::vector<FakeFrame> torn = {{inner, 0}, {stale, 0}};
  struct Case {
    const char* what;
    std::vector<std::vector<FakeFrame> > fetches;
    bool metBefore;
    int expectFetches;
    bool walks;
  };
  const Case cases[] = {
      {"a stale word, then the real stack twice", {torn, real, real}, false, 3, true},
      {"the real stack twice", {real, real}, false, 2, true},
      {"no two fetches alike", {torn, real, torn, real, torn, real}, false, 5, false},
      {"every id met before: one fetch", {real}, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XNodeTree fresh;
    int innerMethod = fresh.getMethodById(fake.jni(), FakeJvmtiEnv::idOf(inner));
    int outerMethod = fresh.getMethodById(fake.jni(), FakeJvmtiEnv::idOf(outer));
    if (!c.metBefore) fresh.methodCache.clearMap();
    fake.nextStacks.assign(c.fetches.begin(), c.fetches.end());
    int before = fake.callCount("GetStackTrace");
    int node = fresh.fillCurrentNodeJvmti_notForTracing_noOwnLine(fake.jni(), nullptr);
    EXPECT_EQ(fake.callCount("GetStackTrace") - before, c.expectFetches);
    EXPECT_EQ(fresh.methodCache.get(FakeJvmtiEnv::idOf(stale), 0), 0) << "the stale word was looked up";
    if (!c.walks) {
      EXPECT_EQ(node, 0);
      continue;
    }
    ASSERT_NE(node, 0);
    EXPECT_EQ(fresh.codePointOf(node), CodePointStorage::getCodePoint(innerMethod, 10));
    EXPECT_EQ(fresh.codePointOf(fresh.parentOf(node)), CodePointStorage::getCodePoint(outerMethod, 0));
  }
  fake.nextStacks.clear();
}

TEST_F(NodeTreeTest, StackDeeperThanTheBufferStartsAtItsDepthUnderTheRoot) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  std::vector<FakeMethod*> methods;
  for (int i = 0; i < 1100; i++) {
    methods.push_back(fake.addMethod(klass, "m" + std::to_string(i), "()V", {{0, i + 1}}));
  }
  for (int i = 0; i < 1100; i++) fake.currentStack.push_back({methods[i], 0});
  int node = tree->fillCurrentNodeJvmti_notForTracing_noOwnLine(fake.jni(), nullptr);
  int depth = 0;
  int outermost = node;
  for (int n = node; n != 0; n = tree->parentOf(n)) {
    depth++;
    outermost = n;
  }
  EXPECT_EQ(depth, XNodeTree::STACK_DEPTH);
  EXPECT_EQ(tree->codePointOf(outermost), tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(methods[1023])));
}

TEST_F(NodeTreeTest, CachesAndPseudoNodes) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeMethod* m = fake.addMethod(klass, "m", "()V", {{0, 5000}});
  int method = tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(m));
  int names = fake.callCount("GetMethodName");
  EXPECT_EQ(tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(m)), method);
  EXPECT_EQ(fake.callCount("GetMethodName"), names);
  EXPECT_EQ(tree->getLineNumber(FakeJvmtiEnv::idOf(m), method, -3), 0);
  EXPECT_EQ(fake.callCount("GetLineNumberTable"), 0);
  EXPECT_EQ(tree->getLineNumber(FakeJvmtiEnv::idOf(m), method, 0), 5000);
  int cp = tree->getCodePoint(method, 5000);
  EXPECT_TRUE(CodePointStorage::isTableForm(cp));
  EXPECT_EQ(tree->codePointCache.get(CodePointStorage::key(method, 5000), 0), cp);

  int vmStart = tree->getVmStartNode();
  EXPECT_EQ(tree->parentOf(vmStart), 0);
  EXPECT_EQ(tree->getVmStartNode(), vmStart);
  EXPECT_NE(tree->getUnknownAllocatorNode(), vmStart);
  MethodRecord* record = ourMethodTable->getRecord(tree->codePointOf(vmStart), false);
  EXPECT_EQ(textOf(record->methodName), "<Objects allocated during JVM startup>");

  long* counter = tree->getAllocCounterPtrBase(cp, 33);
  EXPECT_EQ(tree->getAllocCounterPtrBase(cp, 33), counter);
  EXPECT_EQ(AllocObjectCounting::getAllocPointIndex(cp, 33), 1);
}

TEST_F(NodeTreeTest, NodesBecomeSharedFramesAcrossThreads) {
  ThreadInfo a(XStringImpl<char>("a"), XStringImpl<char>(""), 1, 1, nullptr, false);
  ThreadInfo b(XStringImpl<char>("b"), XStringImpl<char>(""), 2, 2, nullptr, false);
  XNodeTree* ta = a.getNodeTree();
  XNodeTree* tb = b.getNodeTree();
  tb->getChildNode(tb->getChildNode(0, 999), 998);  // different numbering in b
  int na = ta->getChildNode(ta->getChildNode(0, 100), 200);
  int nb = tb->getChildNode(tb->getChildNode(0, 100), 200);
  ASSERT_NE(na, nb);
  LockHolder lock(&ourLock, "NodeTreeTest:1");
  EXPECT_EQ(a.getFrameFromNode(0), 0);
  int frameA = a.getFrameFromNode(na);
  EXPECT_EQ(b.getFrameFromNode(nb), frameA);
  EXPECT_EQ(frame(frameA)->codePoint, 200);
  EXPECT_EQ(frame(frame(frameA)->parent)->codePoint, 100);
  EXPECT_EQ(a.nodeToFrame->get(ta->parentOf(na), 0), frame(frameA)->parent) << "every node on the way is cached";
  EXPECT_FALSE(ta->shared);
  EXPECT_TRUE(ourVMStartThread->getNodeTree()->shared);
}

}  // namespace
}  // namespace kpxtest

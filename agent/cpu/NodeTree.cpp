#include "cpu/NodeTree.h"

#include <cstring>
#include <memory>

#include "cpu/CodePoints.h"
#include "cpu/CountingSupport.h"
#include "cpu/FrameStorage.h"
#include "cpu/Tracing.h"
#include "db/DB.h"
#include "db/XMethod.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "XNodeTree";

// Traced stacks keep only methods instrumented for tracing, neither hidden
// nor adaptively excluded.
const int TRACED_MASK = METHOD_FLAG_AGENT | METHOD_FLAG_INSTRUMENTED | METHOD_FLAG_EXCLUDED;

}  // namespace

// ourLock around a shared tree's use; nothing for a thread's own tree.
#define SHARED_TREE_LOCK LockHolder sharedLock(shared ? &ourLock : nullptr, "XNodeTree:shared")

XNodeTree::XNodeTree()
    : nodes(nullptr),
      capacity(0),
      nextFresh(0),
      scanPosition(0),
      lineCache(1024),
      codePointCache(1024),
      allocCounterCache(1024),
      methodCache(1024),
      stackBuffer(nullptr),
      walkedFrames(0),
      walkedNativeFrame(0),
      vmStartNode(-1),
      unknownAllocatorNode(-1),
      shared(false) {
  allocateFreeNode();
  nextFresh = 1;
  scanPosition = 1;
  stackBuffer = new jvmtiFrameInfo[STACK_DEPTH];
}

XNodeTree::~XNodeTree() {
  delete[] nodes;
  delete[] stackBuffer;
}

void XNodeTree::grow() {
  // Players read the array under ourLock: they never see it freed.
  LockHolder lock(&ourLock, "XNodeTree:grow");
  int grown = nodes == nullptr ? INITIAL_NODES : capacity + GROWTH_NODES;
  if (grown <= capacity) Logger::error("assertion failed", SOURCE, __LINE__);
  Node* fresh = new Node[grown];
  std::memset(fresh, 0, sizeof(Node) * static_cast<size_t>(grown));
  if (nodes != nullptr) std::memcpy(fresh, nodes, sizeof(Node) * static_cast<size_t>(capacity));
  delete[] nodes;
  nodes = fresh;
  capacity = grown;
}

int XNodeTree::allocateFreeNode() {
  for (;;) {
    if (nextFresh < capacity) {
      int node = nextFresh;
      nextFresh += 3;
      return node;
    }
    for (int i = scanPosition; i < capacity; i++) {
      if (nodes[i].codePoint == 0) {
        scanPosition = i + 1;
        return i;
      }
    }
    scanPosition = capacity;
    grow();
  }
}

int XNodeTree::getChildNode(int node, int codePoint) {
  SHARED_TREE_LOCK;
  int first = nodes[node].firstChild;
  if (first == 0) {
    int child = allocateFreeNode();
    nodes[child].codePoint = codePoint;
    nodes[child].parent = node;
    nodes[node].firstChild = child;
    return child;
  }
  int last = first;
  for (int child = first; child != 0; child = nodes[child].nextSibling) {
    if (nodes[child].codePoint == codePoint) return child;
    last = child;
  }
  int chosen = -1;
  if (last + 1 <= first + 2 && last + 1 < capacity) {
    int top = first + 2 < capacity - 1 ? first + 2 : capacity - 1;
    for (int i = top; i >= last + 1; i--) {
      if (nodes[i].codePoint == 0) {
        chosen = i;
        break;
      }
    }
  }
  if (chosen < 0) chosen = allocateFreeNode();
  nodes[chosen].codePoint = codePoint;
  nodes[chosen].parent = node;
  nodes[last].nextSibling = chosen;
  return chosen;
}

int XNodeTree::getCodePoint(int method, int line) {
  if ((line < 1 && method != 0) || (line >= 1 && line <= CodePointStorage::MAX_PACKED_LINE && method >= 0 &&
                                    method <= CodePointStorage::MAX_PACKED_METHOD)) {
    return CodePointStorage::getCodePoint(method, line);
  }
  long key = CodePointStorage::key(method, line);
  int cached = codePointCache.get(key, 0);
  if (cached != 0) return cached;
  int codePoint;
  {
    LockHolder lock(&ourLock, "XNodeTree:getCodePoint");
    codePoint = CodePointStorage::getCodePointUnpacked(method, line);
  }
  codePointCache.put(key, codePoint);
  return codePoint;
}

int XNodeTree::tryGetOwnLineChildNode(int node, int line) {
  if (node <= 0 || line <= 0) return node;
  return getChildNode(node, ownLineNumberMethod, line);
}

int XNodeTree::pseudoNode(int* stored, const char* methodName) {
  if (*stored != -1) return *stored;
  LockHolder lock(&ourLock, "XNodeTree:pseudoNode");
  XStringImpl<char> empty;
  int method = XMethod::getByName(empty, XStringImpl<char>(methodName), XStringImpl<char>("()"),
                                  XStringImpl<char>("void"), empty, false);
  *stored = getChildNode(0, method, 0);
  return *stored;
}

int XNodeTree::getVmStartNode() { return pseudoNode(&vmStartNode, "<Objects allocated during JVM startup>"); }

int XNodeTree::getUnknownAllocatorNode() {
  return pseudoNode(&unknownAllocatorNode, "<Stack trace could not be retrieved>");
}

int XNodeTree::getLineNumber(jmethodID id, int method, jlocation location) {
  if (location < 0) return 0;
  MethodAndLocation key(method, location);
  int cached = lineCache.get(key, 0);
  if (cached != 0) return cached < 0 ? 0 : cached;
  int line;
  {
    LockHolder lock(&ourLock, "XNodeTree:getLineNumber");
    line = XFrameStorage::getLineNumber(id, method, location);
  }
  // A location without a line is remembered as -1.
  lineCache.put(key, line == 0 ? -1 : line);
  return line;
}

int XNodeTree::getMethodById(JNIEnv* env, jmethodID id) {
  int cached = methodCache.get(id, 0);
  if (cached != 0) return cached;
  int method;
  {
    LockHolder lock(&ourLock, "XNodeTree:getMethodById");
    method = XFrameStorage::getMethodById(env, id);
    if (method < 1) Logger::error("assertion failed", SOURCE, __LINE__);
  }
  methodCache.put(id, method);
  return method;
}

int XNodeTree::walkStack(JNIEnv* env, bool tracing, bool withLines, int* topLine, TracedFrames* traced) {
  SHARED_TREE_LOCK;
  jint count = 0;
  jvmtiError error = fetchStack(STACK_DEPTH, stackBuffer, &count);
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  if (error == JVMTI_ERROR_WRONG_PHASE && ourJVMTI->GetPhase(&phase) == JVMTI_ERROR_NONE &&
      phase == JVMTI_PHASE_DEAD) {
    // The VM ended while the caller was on its way here (a thread blocked
    // at the exit): there is no stack left to walk.
    count = 0;
  } else {
    check_JVMTI_error_impl(error, SOURCE, __LINE__);
  }
  walkedFrames = count;
  walkedNativeFrame = count;
  // Depths count from the bottom of the whole stack, past what was fetched.
  jint total = count;
  if (traced != nullptr) {
    traced->reset();
    if (count == STACK_DEPTH && ourJVMTI->GetFrameCount(nullptr, &total) != JVMTI_ERROR_NONE) total = count;
    traced->baseDepth = total - count;
  }
  int node = 0;
  int line = 0;
  for (int i = count - 1; i >= 0; i--) {
    jmethodID id = stackBuffer[i].method;
    int method = getMethodById(env, id);
    int flags = readMethodFlagsNoLock(method);
    if ((flags & METHOD_FLAG_NATIVE) != 0 && i > 0) walkedNativeFrame = i;
    if (tracing) {
      if ((flags & TRACED_MASK) != METHOD_FLAG_INSTRUMENTED) {
        line = 0;
        continue;
      }
      node = getChildNode(node, method, withLines ? line : 0);
      if (traced != nullptr) noteTracedFrame(traced, method, id, total - 1 - i);
    } else {
      if ((flags & METHOD_FLAG_AGENT) != 0) continue;
      node = getChildNode(node, method, line);
    }
    line = getLineNumber(id, method, stackBuffer[i].location);
  }
  if (topLine != nullptr) *topLine = line;
  return node;
}

int XNodeTree::fillCurrentNodeJvmti_notForTracing_noOwnLine(JNIEnv* env, int* line) {
  return walkStack(env, false, false, line, nullptr);
}

int XNodeTree::fillCurrentNodeJvmti_notForTracing_withOwnLine(JNIEnv* env) {
  SHARED_TREE_LOCK;
  int line = 0;
  int node = walkStack(env, false, false, &line, nullptr);
  return tryGetOwnLineChildNode(node, line);
}

int XNodeTree::fillCurrentNodeJvmti_forTracing(JNIEnv* env, bool withLines, TracedFrames* traced) {
  return walkStack(env, true, withLines, nullptr, traced);
}

void XNodeTree::noteTracedFrame(TracedFrames* traced, int method, jmethodID id, int depth) {
  // A frame that runs an older version of its method (rewritten since it
  // began) may lack the exit hooks; it is watched as if it did.
  jboolean obsolete = JNI_FALSE;
  if (ourJVMTI->IsMethodObsolete(id, &obsolete) == JVMTI_ERROR_NONE && obsolete) {
    traced->hookless.push(HooklessFrame{traced->open(), method, id, depth});
  }
  traced->push(method, tracedFrameMayEndUnrecorded(method));
}

bool XNodeTree::nativeFrameBefore(JNIEnv* env, jmethodID catcher, bool walked) {
  SHARED_TREE_LOCK;
  if (walked) {
    for (jint i = 0; i < walkedNativeFrame; i++) {
      if (stackBuffer[i].method == catcher) return false;
    }
    return walkedNativeFrame < walkedFrames;
  }
  // Most catchers are near the top: a short fetch first.
  for (jint max = 4;; max = STACK_DEPTH) {
    jint count = 0;
    if (fetchStack(max, stackBuffer, &count) != JVMTI_ERROR_NONE) count = 0;
    walkedFrames = count;
    walkedNativeFrame = count;
    for (jint i = 0; i < count; i++) {
      if (stackBuffer[i].method == catcher) return false;
      if (i == 0) continue;
      if ((readMethodFlagsNoLock(getMethodById(env, stackBuffer[i].method)) & METHOD_FLAG_NATIVE) != 0) return true;
    }
    if (count < max || max == STACK_DEPTH) return false;
  }
}

int XNodeTree::getTopMethodIndex(JNIEnv* env) {
  jint count = 0;
  jvmtiFrameInfo top;
  if (fetchStack(1, &top, &count) != JVMTI_ERROR_NONE || count < 1) return 0;
  return getMethodById(env, top.method);
}

jvmtiError XNodeTree::fetchStack(jint max, jvmtiFrameInfo* frames, jint* count) {
  const int ROUNDS = 4;
  *count = 0;
  jvmtiError error = ourJVMTI->GetStackTrace(nullptr, 0, max, frames, count);
  std::unique_ptr<jvmtiFrameInfo[]> again;
  for (int round = 0; error == JVMTI_ERROR_NONE; round++) {
    bool allMet = true;
    for (jint i = 0; i < *count && allMet; i++) allMet = methodCache.get(frames[i].method, 0) != 0;
    if (allMet) return error;
    if (round == ROUNDS) {
      *count = 0;
      return error;
    }
    if (again == nullptr) again.reset(new jvmtiFrameInfo[max]);
    jint againCount = 0;
    error = ourJVMTI->GetStackTrace(nullptr, 0, max, again.get(), &againCount);
    if (error != JVMTI_ERROR_NONE) break;
    bool same = againCount == *count;
    for (jint i = 0; i < againCount && same; i++) same = again[i].method == frames[i].method;
    if (same) return error;
    std::memcpy(frames, again.get(), sizeof(jvmtiFrameInfo) * static_cast<size_t>(againCount));
    *count = againCount;
  }
  *count = 0;
  return error;
}

long* XNodeTree::getAllocCounterPtrBase(int codePoint, int classNameId) {
  long key = static_cast<long>(static_cast<unsigned long>(static_cast<unsigned>(codePoint)) << 32 |
                               static_cast<unsigned>(classNameId));
  long cached = allocCounterCache.get(key, 0);
  if (cached != 0) return reinterpret_cast<long*>(cached);
  long* counter;
  {
    LockHolder lock(&ourLock, "XNodeTree:getAllocCounterPtrBase");
    int point = AllocObjectCounting::getAllocPointIndex(codePoint, classNameId);
    counter = CountingSupportBase::getCounterPtrImpl(point, AllocObjectCounting::ourCounterBlocks);
  }
  allocCounterCache.put(key, reinterpret_cast<long>(counter));
  return counter;
}

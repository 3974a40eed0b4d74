// A thread's call-node tree: lets a Java thread turn its current stack into
// one int from inside a callback or native, without ourLock on the common
// path. Nodes are (parent, code point) entries in a growing array; per-tree
// caches keep the lock to the first sight of a method, line, table code
// point or allocation point. Players convert nodes to frames under ourLock.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "cpu/TracedFrames.h"
#include "foundation/XMap.h"
#include "foundation/XMapKeys.h"

class XNodeTree {
 public:
  static constexpr int STACK_DEPTH = 1024;
  static constexpr int INITIAL_NODES = 16384;
  static constexpr int GROWTH_NODES = 8192;

  struct Node {
    int parent;
    int codePoint;  // 0: entry free
    int firstChild;
    int nextSibling;
  };

  Node* nodes;
  int capacity;
  int nextFresh;
  int scanPosition;
  XMap<MethodAndLocation, int> lineCache;
  XMap<long, int> codePointCache;
  XMap<long, long> allocCounterCache;
  XMap<jmethodID, int> methodCache;
  jvmtiFrameInfo* stackBuffer;
  // Frames of stackBuffer that the last walk of the stack filled, and the
  // first of them below the top that runs a native method (walkedFrames
  // when none does).
  int walkedFrames;
  int walkedNativeFrame;
  int vmStartNode;
  int unknownAllocatorNode;
  // A pseudo thread's tree is reached by several threads: every use then
  // runs under ourLock.
  bool shared;

  XNodeTree();
  ~XNodeTree();
  XNodeTree(const XNodeTree&) = delete;
  XNodeTree& operator=(const XNodeTree&) = delete;

  int allocateFreeNode();
  int getChildNode(int node, int codePoint);
  int getChildNode(int node, int method, int line) { return getChildNode(node, getCodePoint(method, line)); }
  int getCodePoint(int method, int line);
  // An own-line child carries the line at which the top method runs.
  int tryGetOwnLineChildNode(int node, int line);
  int getVmStartNode();
  int getUnknownAllocatorNode();
  int getLineNumber(jmethodID id, int method, jlocation location);
  int getMethodById(JNIEnv* env, jmethodID id);
  int fillCurrentNodeJvmti_notForTracing_noOwnLine(JNIEnv* env, int* line);
  int fillCurrentNodeJvmti_notForTracing_withOwnLine(JNIEnv* env);
  // The node of the traced frames on the stack; `traced`, when given, gets
  // their number and those that may run without exit hooks.
  int fillCurrentNodeJvmti_forTracing(JNIEnv* env, bool withLines, TracedFrames* traced = nullptr);
  int getTopMethodIndex(JNIEnv* env);
  // Whether a native method's frame lies below the top frame and above the
  // first frame of `catcher` (the top one included): that native caller
  // gets a throw at the top first. `walked`: the stack is still the one the
  // last walk read.
  bool nativeFrameBefore(JNIEnv* env, jmethodID catcher, bool walked);
  // GetStackTrace of the calling thread from the top. Right after a
  // redefinition the JVM makes the ids of old method versions still running
  // and of added methods on their first lookup, and a thread that reads a
  // class's id table while another thread replaces it can be handed a stale
  // word for a frame. So a stack holding an id this tree has not met yet is
  // fetched again until two fetches agree; one that never agrees reads as
  // empty.
  jvmtiError fetchStack(jint max, jvmtiFrameInfo* frames, jint* count);
  // Stripe-0 address of the allocation point's counter.
  long* getAllocCounterPtrBase(int codePoint, int classNameId);

  int parentOf(int node) const { return nodes[node].parent; }
  int codePointOf(int node) const { return nodes[node].codePoint; }

 private:
  void grow();
  int pseudoNode(int* stored, const char* methodName);
  int walkStack(JNIEnv* env, bool tracing, bool withLines, int* topLine, TracedFrames* traced);
  static void noteTracedFrame(TracedFrames* traced, int method, jmethodID id, int depth);
};

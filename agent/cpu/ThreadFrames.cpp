// ThreadInfo's call paths and time: node-to-frame conversion with its cache,
// the thread's "cpu_profiling" rows, its CPU time and its node tree.
#include <jvmti.h>

#include "cpu/FrameStorage.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "cpu/VirtualThreads.h"
#include "db/DB.h"
#include "db/ThreadFrameIndex.h"
#include "foundation/Clocks.h"
#include "foundation/Logger.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

bool ThreadInfo::isPseudoThread() const {
  return this == ourVMStartThread || this == ourThreadUnknown || this == ourUnknownAllocatorThread ||
         this == ourOldestFinishedThreads;
}

XNodeTree* ThreadInfo::getNodeTree() {
  if (nodeTree == nullptr) {
    XNodeTree* tree = new XNodeTree();
    tree->shared = isPseudoThread();
    nodeTree = tree;
  }
  return nodeTree;
}

XNodeTree* ThreadInfo::recordingTree(JNIEnv* jni) {
  if (!isVirtual) return getNodeTree();
  ThreadInfo* carrier = VirtualThreads::platformThreadInfo(jni);
  if (carrier == nullptr || carrier->isVirtual) return nullptr;
  carrier->carriesVirtualThreads = true;
  return carrier->getNodeTree();
}

int ThreadInfo::getFrameFromNode(int node) {
  if (node == 0) return 0;
  if (isVirtual) {
    // The carrier's end played this buffer while the carrier was there.
    ThreadInfo* carrier = ourTRN2ThreadInfo.get(playingCarrier, nullptr);
    return carrier == nullptr || carrier->isVirtual ? 0 : carrier->getFrameFromNode(node);
  }
  if (nodeToFrame == nullptr) nodeToFrame = new XMap<int, int>(1024);
  int cached = nodeToFrame->get(node, 0);
  if (cached != 0) return cached;
  XNodeTree* tree = getNodeTree();
  if (node < 0 || node >= tree->capacity) Logger::error("assertion failed", "ThreadInfo", __LINE__);
  XVector<int, 10> pending;
  for (int current = node; current != 0 && nodeToFrame->get(current, 0) == 0; current = tree->parentOf(current)) {
    pending.push(current);
  }
  int frame = 0;
  while (pending.length > 0) {
    int current = pending.pop();
    int parent = tree->parentOf(current);
    int parentFrame = parent == 0 ? 0 : nodeToFrame->get(parent, 0);
    frame = XFrameStorage::getChild(parentFrame, tree->codePointOf(current));
    nodeToFrame->put(current, frame);
  }
  return frame;
}

CpuProfilingRecord* ThreadInfo::getCpuProfilingRecord(int frame) {
  if (ourDB == nullptr) Logger::error("db is NULL", "ThreadInfo", __LINE__);
  // A virtual thread's traced calls: in the row of the carrier where its
  // outermost open one began.
  int index = ourDB->threadFrameIndex->getTFI(isVirtual ? rowTfi(tracingCarrier) : tfiIndex, frame, true);
  if (index < 0) Logger::error("assertion failed", "ThreadInfo", __LINE__);
  return ourDB->cpuProfilingTable->getRecord(index, true);
}

long ThreadInfo::readThreadCpuTimeNs(jvmtiError* error) {
  *error = JVMTI_ERROR_NONE;
  // The scheduler's count, not the tick-sampled one: a thread that shares
  // its processor is charged whole ticks, tens of percent off over 100 ms.
  if (nativeThreadId != 0) return getThreadRunTimeNs(nativeThreadId);
  if (threadRef == nullptr || ourJVMTI == nullptr) return -1;
  jlong nanos = 0;
  *error = ourJVMTI->GetThreadCpuTime(threadRef, &nanos);
  if (*error != JVMTI_ERROR_NONE) return -1;
  return nanos < 0 ? 0 : nanos;
}

long ThreadInfo::getThreadCpuTimeNs() {
  jvmtiError error = JVMTI_ERROR_NONE;
  long ns = readThreadCpuTimeNs(&error);
  check_JVMTI_error_impl(error, "ThreadInfo", __LINE__);
  return ns < 0 ? 0 : ns;
}

void playAllocationEvent(const LockHolder&, long size, int threadFrameIndex) {
  if (ourDB == nullptr) Logger::error("db is NULL", "ThreadInfo", __LINE__);
  AllocInfoRecord* row = ourDB->allocInfoTable->getRecord(threadFrameIndex, true);
  row->objectCount += 1;
  row->totalSize += size;
  row->stamp = ourDB->currentStamp;
}

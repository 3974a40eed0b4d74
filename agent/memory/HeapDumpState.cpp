#include "memory/HeapDumpState.h"

#include <climits>

#include "foundation/Logger.h"
#include "memory/ClassLayouts.h"
#include "memory/Generations.h"
#include "memory/ObjectEnumerator.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "HeapDumpState";
const int CLASS_MAP_CAPACITY = 1024;
const int THREAD_MAP_CAPACITY = 16;
const int METHOD_MAP_CAPACITY = 512;

XStringImpl<char>* ourHeapFailure = nullptr;

}  // namespace

XMap<long, _ClassInfo*>* ourClassInfoByTag = new XMap<long, _ClassInfo*>(CLASS_MAP_CAPACITY);
XMap<long, ThreadAndFrame>* ourThreadAndFrameByTag = new XMap<long, ThreadAndFrame>(THREAD_MAP_CAPACITY);
XMap<jmethodID, XVector<StackLocal*, 10>*>* ourStackLocalsByMethod =
    new XMap<jmethodID, XVector<StackLocal*, 10>*>(METHOD_MAP_CAPACITY);
int* ourArrayLengths = nullptr;
long* ourInstanceFieldBlockPositions = nullptr;
long ourTagCount = 0;
long ourClassClassTag = 0;
long ourReferenceCountEstimation = 0;

int ourRootKind_JVMTI_HEAP_ROOT_JNI_GLOBAL = 0;
int ourRootKind_JVMTI_HEAP_ROOT_SYSTEM_CLASS = 0;
int ourRootKind_JVMTI_HEAP_ROOT_MONITOR = 0;
int ourRootKind_JVMTI_HEAP_ROOT_THREAD = 0;
int ourRootKind_JVMTI_HEAP_ROOT_OTHER = 0;
int ourRootKind_JVMTI_HEAP_ROOT_JNI_LOCAL = 0;
int ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL = 0;

long updateTag(long tag, int* counter) {
  if (*counter == INT_MIN) {
    heapFail("Cannot write a heap dump of more than 2147483647 objects", SOURCE, __LINE__);
  }
  int id = -*counter;
  (*counter)--;
  int pure = static_cast<int>(tag);
  long result;
  if (pure > 0) {
    ourObjectEnumerator->setObjectIndex(pure, id);
    result = tag;
  } else {
    result = (tag & ~0xFFFFFFFFL) | (static_cast<long>(static_cast<unsigned int>(-id)));
  }
  if (static_cast<unsigned long>(result) < (1UL << 32)) {
    result |= static_cast<long>(static_cast<unsigned long>(Generations::getCurrentGenerationID()) << 32);
  }
  return result;
}

int getObjectIndex(long tag) {
  int pure = static_cast<int>(tag);
  if (pure <= 0) return -pure;
  JavaObjectInfo info = {};
  ourObjectEnumerator->getJavaObjectInfo(pure, &info);
  return info.dumpObjectId;
}

long get_tag_impl(jobject object, const char* file, int line) {
  jlong tag = 0;
  check_JVMTI_error_impl(ourJVMTI->GetTag(object, &tag), file, line);
  return tag;
}

void heapFail(const XStringImpl<char>& text, const char* file, int line) {
  if (ourHeapFailure == nullptr) ourHeapFailure = new XStringImpl<char>(text);
  Logger::error(text, file, line);
}

const XStringImpl<char>* heapFailureText() { return ourHeapFailure; }

void clearHeapFailure() {
  delete ourHeapFailure;
  ourHeapFailure = nullptr;
}

void throwIfHeapFailed() {
  if (ourHeapFailure == nullptr) return;
  HeapDumpFailure failure{*ourHeapFailure};
  clearHeapFailure();
  throw failure;
}

void releaseHeapDumpState() {
  delete[] ourInstanceFieldBlockPositions;
  ourInstanceFieldBlockPositions = nullptr;
  delete[] ourArrayLengths;
  ourArrayLengths = nullptr;
  forgetCachedClassInfos();
  for (int i = 0; i < ourClassInfoByTag->capacity; i++) {
    if (ourClassInfoByTag->states[i] == xhash::FULL) delete ourClassInfoByTag->values[i];
  }
  ourClassInfoByTag->clearMap();
  ourThreadAndFrameByTag->clearMap();
  for (int i = 0; i < ourStackLocalsByMethod->capacity; i++) {
    if (ourStackLocalsByMethod->states[i] != xhash::FULL) continue;
    XVector<StackLocal*, 10>* locals = ourStackLocalsByMethod->values[i];
    for (int k = 0; k < locals->length; k++) delete locals->items[k];
    delete locals;
  }
  ourStackLocalsByMethod->clearMap();
}

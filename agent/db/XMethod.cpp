#include "db/XMethod.h"

#include <climits>
#include <cstring>

#include "classfile/ClassFile.h"
#include "db/DB.h"
#include "db/MethodKeyIndex.h"
#include "db/StringPool.h"
#include "startup/Filter.h"

MethodKeyIndex* ourMethodKey2Index = new MethodKeyIndex(1000);

namespace {

constexpr int BLOCK_SIZE = 4096;

// Two streams of indices over one block counter; see XMethod.h.
struct IndexStream {
  int block;
  int position;
};

IndexStream ourInitStream = {1, 0};
IndexStream ourOtherStream = {0, 1};
int ourNextFreeBlock = 2;

int nextMethodIndex(IndexStream& stream) {
  IndexStream next = stream;
  int nextFree = ourNextFreeBlock;
  if (next.position == BLOCK_SIZE) {
    next.block = nextFree++;
    next.position = 0;
  }
  long index = static_cast<long>(next.block) * BLOCK_SIZE + next.position;
  // The int index would wrap to a negative one.
  if (index > INT_MAX || next.block < 0) dbIndexFail();
  next.position++;
  stream = next;
  ourNextFreeBlock = nextFree;
  return static_cast<int>(index);
}

int methodFlags(const XStringImpl<char>& className, const XStringImpl<char>& methodName, bool isNative) {
  int flags = 0;
  if (className == "com.tessaro.runtime.Callback") {
    flags |= METHOD_FLAG_AGENT;
  } else if (ourNativeMethodPrefix.length > 0 && methodName.length >= ourNativeMethodPrefix.length &&
             std::memcmp(methodName.text, ourNativeMethodPrefix.text, ourNativeMethodPrefix.length) == 0) {
    flags |= METHOD_FLAG_AGENT;
  }
  if (isNative) flags |= METHOD_FLAG_NATIVE;
  if (methodName == "onEnter" || methodName == "onEnterImpl" || methodName == "onExit" || methodName == "onReturn" ||
      methodName == "onReturnImpl" || methodName == "onUncaughtException") {
    flags |= METHOD_FLAG_PROBE_CALLBACK;
  }
  if (methodName == "invoke" || methodName == "dispatch") flags |= METHOD_FLAG_NEVER_EXCLUDED;
  return flags;
}

}  // namespace

int XMethod::getByName(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                       const XStringImpl<char>& parameters, const XStringImpl<char>& returnType,
                       const XStringImpl<char>& sourceName, bool isNative) {
  // The order decides which ids new texts receive.
  const char* texts[5] = {methodName.text, parameters.text, className.text, returnType.text, sourceName.text};
  int ids[5];
  StringPool::getStrIDs(texts, 5, ids);
  int nameId = ids[0];
  int parametersId = ids[1];
  int classId = ids[2];
  int returnId = ids[3];
  int sourceId = ids[4];
  MethodKey key(nameId, parametersId, classId, returnId, sourceId);
  int found = ourMethodKey2Index->get(key);
  if (found != 0) return found;

  if (ourDB == nullptr) Logger::error("db is NULL", "XMethod", 126);
  int index = nextMethodIndex(methodName == "<<init>>" ? ourInitStream : ourOtherStream);
  MethodRecord* record = ourDB->methodTable->getRecord(index, true);
  record->methodName = nameId;
  record->parameters = parametersId;
  record->className = classId;
  record->returnType = returnId;
  record->sourceName = sourceId;
  record->flags |= methodFlags(className, methodName, isNative);
  record->stamp = ourDB->currentStamp;
  Filter::applyFilters(ourDB, record);
  ourMethodKey2Index->put(key, index);
  return index;
}

void XMethod::reset() {
  ourMethodKey2Index->clear();
  ourInitStream = {1, 0};
  ourOtherStream = {0, 1};
  ourNextFreeBlock = 2;
}

int readMethodFlagsNoLock(int methodIndex) {
  MethodTable* table = __atomic_load_n(&ourMethodTable, __ATOMIC_ACQUIRE);
  if (table == nullptr) return 0;
  const MethodRecord* record = table->store.getPtrNoLock(methodIndex);
  return record == nullptr ? 0 : __atomic_load_n(&record->flags, __ATOMIC_RELAXED);
}

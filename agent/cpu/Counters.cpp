// Allocation points and the Java side's counter access; the counter blocks
// and folding are in CountingSupport.
#include "cpu/CountingSupport.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "startup/AgentGlobals.h"

// Made at load, never destroyed: instrumented code may count until exit.
XMap<long, int>* AllocObjectCounting::ourAllocPointKey2Index = new XMap<long, int>(1000);

int AllocObjectCounting::getAllocPointIndex(int codePoint, int classNameId) {
  long key = static_cast<long>(static_cast<unsigned long>(static_cast<unsigned>(codePoint)) << 32 |
                               static_cast<unsigned>(classNameId));
  int known = ourAllocPointKey2Index->get(key, 0);
  if (known != 0) return known;
  if (ourDB == nullptr) Logger::error("db is NULL", "CountingSupport", __LINE__);
  AllocPointTable* table = ourDB->allocPointTable;
  int index = table->pool.nextIndex();
  if (index < 0) Logger::error("assertion failed", "CountingSupport", __LINE__);
  AllocPointRecord* record = table->getRecord(index, true);
  record->stamp = ourDB->currentStamp;
  record->codePoint = codePoint;
  record->className = classNameId;
  ourAllocPointKey2Index->put(key, index);
  return index;
}

bool CountingSupportBase::ensureUnsafeCreated(const NoLock&, JNIEnv* env) {
  if (ourUnsafeAvailable) return true;
  Logger::message("ensureUnsafeCreated()");
  jmethodID method = ourClassCoreGlobalRef == nullptr
                         ? nullptr
                         : env->GetStaticMethodID(ourClassCoreGlobalRef, "ensureUnsafeCreated", "()Z");
  if (method == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    Logger::error("assertion failed: value is NULL", "CountingSupport", __LINE__);
  }
  jboolean answer = env->CallStaticBooleanMethod(ourClassCoreGlobalRef, method);
  ourUnsafeAvailable = answer == JNI_TRUE;
  assertJniImpl(env, "CountingSupport", __LINE__);
  return ourUnsafeAvailable;
}

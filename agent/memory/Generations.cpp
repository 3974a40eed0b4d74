#include "memory/Generations.h"

#include "db/DB.h"
#include "db/StringPool.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

int Generations::ourCurrentGenerationID = 0;

namespace {

const jlong FIRST_GENERATED_TAG = 1L << 32;

jlong withCurrentGeneration(jlong tag) {
  return static_cast<jlong>(static_cast<unsigned long>(Generations::ourCurrentGenerationID) << 32) |
         (tag & 0xFFFFFFFFL);
}

// IBM heap walks skip class objects: the loaded classes are stamped apart.
void stampLoadedClasses(JNIEnv* env) {
  jint count = 0;
  jclass* classes = nullptr;
  LocalRefFrame frame(env);
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&count, &classes), "Generations", __LINE__);
  frame.hold(classes, count);
  for (jint i = 0; i < count; i++) {
    jlong tag = 0;
    check_JVMTI_error_impl(ourJVMTI->GetTag(classes[i], &tag), "Generations", __LINE__);
    if (tag >= 0 && tag < FIRST_GENERATED_TAG) {
      check_JVMTI_error_impl(ourJVMTI->SetTag(classes[i], withCurrentGeneration(tag)), "Generations", __LINE__);
    }
    frame.drop(i);
  }
  check_JVMTI_error_impl(ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(classes)), "Generations", __LINE__);
}

}  // namespace

jvmtiIterationControl JNICALL advance_generation_callback(jlong, jlong, jlong* tag, void*) {
  // Unsigned: a pure tag < 0 (a dump id) with no generation is still below 2^32.
  if (static_cast<unsigned long>(*tag) < static_cast<unsigned long>(FIRST_GENERATED_TAG)) {
    *tag = withCurrentGeneration(*tag);
  }
  return JVMTI_ITERATION_CONTINUE;
}

void Generations::advanceGeneration(const LockHolder& lock, JNIEnv* env, const XStringImpl<char>& description) {
  addGeneration(lock, env, description);
  stampHeap();
}

void Generations::addGeneration(const LockHolder&, JNIEnv* env, const XStringImpl<char>& description) {
  if (ourDB == nullptr) Logger::error("db is NULL", "Generations", __LINE__);
  int id = ourDB->generationTable->pool.nextIndex();
  ourCurrentGenerationID = id;
  GenerationRecord* row = ourDB->generationTable->getRecord(id, true);
  row->description = StringPool::getStrIDImpl(description.text, false);
  row->startUptimeMs = ourUptimeProvider.getUptimeMs();
  row->stamp = ourDB->currentStamp;
  if (ourIsIbm) stampLoadedClasses(env);
}

void Generations::stampHeap() { iterateOverHeapEither(ourJVMTI, advance_generation_callback, nullptr); }

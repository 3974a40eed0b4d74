// Retransformation of classes loaded before attach, and its runtime
// native; see AttachRetransformation.h.
#include "startup/AttachRetransformation.h"

#include <jvmti.h>

#include "classfile/Retransformation.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/XLock.h"
#include "foundation/XVector.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

namespace {

typedef XStringImpl<char> XS;

// The kept classes and the JVMTI class array, released on every path.
// The classes are global references: the hook's callbacks during the
// batches run under this frame and would find every class still a local
// reference of it.
class WorkList {
 public:
  explicit WorkList(JNIEnv* jni) : myJni(jni) {}
  ~WorkList() {
    for (int i = 0; i < classes.length; i++) myJni->DeleteGlobalRef(classes.items[i]);
    if (loaded == nullptr) return;
    try {
      deallocate(loaded);
    } catch (const KPXRuntimeException&) {
      // Reported by deallocate; nothing may leave a destructor.
    }
  }
  WorkList(const WorkList&) = delete;
  WorkList& operator=(const WorkList&) = delete;

  XVector<jclass, 10> classes;
  jclass* loaded = nullptr;

 private:
  JNIEnv* myJni;
};

// Takes the tagged classes into the work list; false when there is nothing
// to do. Runs under ourLock.
bool collectTaggedClasses(JNIEnv* jni, WorkList& work) {
  if (ourJVMTI_ClassesLoadedBeforeAttach == nullptr) return false;
  jint count = 0;
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&count, &work.loaded), "CoreNatives", 79);
  // Every loaded class came as a local reference of this frame.
  jni->EnsureLocalCapacity(count + 16);
  XVectorSafe<XS> names;
  for (jint i = 0; i < count; i++) {
    jclass klass = work.loaded[i];
    jlong tag = 0;
    if (ourJVMTI_ClassesLoadedBeforeAttach->GetTag(klass, &tag) != JVMTI_ERROR_NONE || tag != 1) {
      jni->DeleteLocalRef(klass);
      continue;
    }
    XS name = getClassNameJvmti(klass, nullptr);
    if (shouldNeverRetransform(name)) {
      jni->DeleteLocalRef(klass);
      continue;
    }
    jclass kept = static_cast<jclass>(jni->NewGlobalRef(klass));
    if (kept == nullptr) {
      jni->DeleteLocalRef(klass);
      continue;
    }
    names.push(name);
    ourJVMTI_ClassesLoadedBeforeAttach->SetTag(klass, 0);
    work.classes.push(kept);
    jni->DeleteLocalRef(klass);
  }
  Logger::message(withSortedLines(XS("Classes to retransform: ") + XS(names.length) + " (loaded before agent attached)",
                                  names));
  ourJVMTI_ClassesLoadedBeforeAttach->DisposeEnvironment();
  ourJVMTI_ClassesLoadedBeforeAttach = nullptr;
  return true;
}

}  // namespace

int attachRetransformBatchSize(int classCount, int sizeOption, int countOption) {
  if (sizeOption >= 1) return sizeOption;
  int batches = countOption < 1 ? 10 : countOption;
  return (classCount + batches - 1) / batches;
}

void retransformClassesLoadedBeforeAgentAttached(JNIEnv* jni) {
  WorkList work(jni);
  {
    LockHolder lock(&ourLock, "CoreNatives:71");
    if (!collectTaggedClasses(jni, work)) return;
  }
  int n = work.classes.length;
  if (n > 0) {
    int batch = attachRetransformBatchSize(n, ourOptions.getInternalInt("_on_attach_retransform_batch_size", 0),
                                           ourOptions.getInternalInt("_on_attach_retransform_batch_count", 0));
    int pause = ourOptions.getInternalInt("_on_attach_retransform_pause_ms", 0);
    Logger::message(XS("Classes to retransform: ") + XS(n) + ", batch size: " + XS(batch));
    int done = 0;
    while (done < n) {
      int k = n - done < batch ? n - done : batch;
      jvmtiError error = ourJVMTI->RetransformClasses(k, work.classes.items + done);
      if (error != JVMTI_ERROR_NONE) {
        Logger::message(XS("error: class retransform failed: ") + getJvmtiErrorName(ourJVMTI, error));
        cleanupAfterRetransformClassesFailure(jni);
      }
      done += k;
      Logger::message(XS("Class retransform: ") + XS(k) + " done, " + XS(n - done) + " remains");
      if (done < n && pause > 0) {
        Logger::message(XS("Class retransform: sleeping for ") + XS(pause) + " ms...");
        x_sleep_ms(pause);
      }
    }
  }
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_retransformClassesLoadedBeforeAgentAttached(
    JNIEnv* env, jclass) {
  guardNative(env, "CoreNatives", __LINE__, [&] { retransformClassesLoadedBeforeAgentAttached(env); });
}

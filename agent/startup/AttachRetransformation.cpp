// Retransformation of classes loaded before attach, and its runtime
// native; see AttachRetransformation.h.
#include "startup/AttachRetransformation.h"

#include <jvmti.h>
#include <pthread.h>
#include <time.h>

#include "classfile/Retransformation.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "foundation/XVector.h"
#include "startup/AgentGlobals.h"
#include "startup/FaultInjection.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

namespace {

typedef XStringImpl<char> XS;

// Where the retransformation and the VM's exit meet. Plain pthread
// primitives: the exit must not wait for the global lock, which the load
// hook takes for every class of a batch in flight.
pthread_mutex_t ourExitMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ourExitChanged = PTHREAD_COND_INITIALIZER;
bool ourExitBegun = false;
int ourAttaches = 0;
int ourPasses = 0;
// Classes of running passes not yet retransformed, those of passes that
// the exit stopped, and what the exit reported.
long ourRemaining = 0;
long ourLeftAtExit = 0;
long ourReportedLeft = 0;

class ExitMutexHolder {
 public:
  ExitMutexHolder() { pthread_mutex_lock(&ourExitMutex); }
  ~ExitMutexHolder() { pthread_mutex_unlock(&ourExitMutex); }
  ExitMutexHolder(const ExitMutexHolder&) = delete;
  ExitMutexHolder& operator=(const ExitMutexHolder&) = delete;
};

timespec monotonicDeadline(int ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// One pass as the exit sees it: its classes still to do, and whether the
// exit stopped it.
class PassWatch {
 public:
  PassWatch() {
    ExitMutexHolder hold;
    myStarted = !ourExitBegun;
    if (myStarted) ourPasses++;
  }
  ~PassWatch() {
    if (!myStarted) return;
    ExitMutexHolder hold;
    ourRemaining -= myRemaining;
    if (myStopped) ourLeftAtExit += myRemaining;
    ourPasses--;
    pthread_cond_broadcast(&ourExitChanged);
  }
  PassWatch(const PassWatch&) = delete;
  PassWatch& operator=(const PassWatch&) = delete;

  bool started() const { return myStarted; }

  // False when the exit began: the pass stops, its remaining classes left.
  bool mayContinue(long remaining) {
    ExitMutexHolder hold;
    ourRemaining += remaining - myRemaining;
    myRemaining = remaining;
    myStopped = ourExitBegun;
    return !myStopped;
  }

  // The pause between batches, cut short by the exit.
  void pause(int ms) {
    timespec deadline = monotonicDeadline(ms);
    ExitMutexHolder hold;
    while (!ourExitBegun) {
      if (pthread_cond_clockwait(&ourExitChanged, &ourExitMutex, CLOCK_MONOTONIC, &deadline) != 0) break;
    }
  }

 private:
  bool myStarted = false;
  bool myStopped = false;
  long myRemaining = 0;
};

// The kept classes as global references (the hook's callbacks during the
// batches run under this frame and would find every class still a local
// reference of it), their names, and the JVMTI class array.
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
  XVectorSafe<XS> names;
  jclass* loaded = nullptr;

 private:
  JNIEnv* myJni;
};

// Takes the tagging environment out of reach of every other thread: probe
// passes read it under ourLock and find it gone, so from here on this pass
// alone uses it, without the lock.
class ClaimedTags {
 public:
  ClaimedTags() {
    LockHolder lock(&ourLock, "CoreNatives:71");
    myEnv = ourJVMTI_ClassesLoadedBeforeAttach;
    ourJVMTI_ClassesLoadedBeforeAttach = nullptr;
  }
  ~ClaimedTags() {
    if (myEnv != nullptr) myEnv->DisposeEnvironment();
  }
  ClaimedTags(const ClaimedTags&) = delete;
  ClaimedTags& operator=(const ClaimedTags&) = delete;

  jvmtiEnv* get() const { return myEnv; }

 private:
  jvmtiEnv* myEnv = nullptr;
};

// The classes tagged 1 go to the work list. Runs without ourLock, so the
// program's class loading (the hook takes it) goes on meanwhile.
void collectTaggedClasses(JNIEnv* jni, jvmtiEnv* tags, WorkList& work) {
  jint count = 0;
  LocalRefFrame frame(jni);
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&count, &work.loaded), "CoreNatives", 79);
  frame.hold(work.loaded, count);
  // A test may hold the pass here.
  (void)isFaultInjected("attach tagging pass");
  for (jint i = 0; i < count; i++) {
    jclass klass = work.loaded[i];
    work.loaded[i] = nullptr;
    jlong tag = 0;
    if (tags->GetTag(klass, &tag) != JVMTI_ERROR_NONE || tag != 1) {
      frame.drop(i);
      continue;
    }
    XS name = getClassNameJvmti(klass, nullptr);
    jclass kept = shouldNeverRetransform(name) ? nullptr : static_cast<jclass>(jni->NewGlobalRef(klass));
    frame.drop(i);
    if (kept == nullptr) continue;
    work.names.push(name);
    work.classes.push(kept);
  }
  XVectorSafe<XS> sorted;
  for (int i = 0; i < work.names.length; i++) sorted.push(work.names.items[i]);
  Logger::message(withSortedLines(XS("Classes to retransform: ") + XS(sorted.length) + " (loaded before agent attached)",
                                  sorted));
}

// One line per class left out, or per range the JVM refused as a whole. A
// class whose static initializer failed is not the agent's failure: the
// JVM rewrites no such class.
class FailureLines : public RetransformFailures {
 public:
  explicit FailureLines(const WorkList& work) : myWork(work) {}
  void leftOut(int from, int count, jvmtiError error) override {
    jint status = 0;
    if (count == 1 && error == JVMTI_ERROR_INVALID_CLASS &&
        ourJVMTI->GetClassStatus(myWork.classes.items[from], &status) == JVMTI_ERROR_NONE &&
        (status & JVMTI_CLASS_STATUS_ERROR) != 0) {
      Logger::message(XS("Class not retransformed, its static initializer failed: ") + myWork.names.items[from]);
      return;
    }
    XS line = XS("error: class retransform failed: ") + getJvmtiErrorName(ourJVMTI, error);
    if (count == 1) line = line + ": " + myWork.names.items[from];
    Logger::message(line);
  }

 private:
  const WorkList& myWork;
};

}  // namespace

int attachRetransformBatchSize(int classCount, int sizeOption, int countOption) {
  if (sizeOption >= 1) return sizeOption;
  int batches = countOption < 1 ? 10 : countOption;
  return (classCount + batches - 1) / batches;
}

void retransformClassesLoadedBeforeAgentAttached(JNIEnv* jni) {
  PassWatch watch;
  if (!watch.started()) return;
  WorkList work(jni);
  {
    ClaimedTags tags;
    if (tags.get() == nullptr) return;
    collectTaggedClasses(jni, tags.get(), work);
  }
  int n = work.classes.length;
  if (n == 0) return;
  int batch = attachRetransformBatchSize(n, ourOptions.getInternalInt("_on_attach_retransform_batch_size", 0),
                                         ourOptions.getInternalInt("_on_attach_retransform_batch_count", 0));
  int pause = ourOptions.getInternalInt("_on_attach_retransform_pause_ms", 0);
  Logger::message(XS("Classes to retransform: ") + XS(n) + ", batch size: " + XS(batch));
  int done = 0;
  while (done < n && watch.mayContinue(n - done)) {
    int k = n - done < batch ? n - done : batch;
    FailureLines failures(work);
    retransformLeavingOutFailures(jni, work.classes.items, done, k, &failures);
    done += k;
    Logger::message(XS("Class retransform: ") + XS(k) + " done, " + XS(n - done) + " remains");
    if (done < n && pause > 0) {
      Logger::message(XS("Class retransform: sleeping for ") + XS(pause) + " ms...");
      watch.pause(pause);
    }
  }
}

AttachInProgress::AttachInProgress() {
  ExitMutexHolder hold;
  ourAttaches++;
}

AttachInProgress::~AttachInProgress() {
  ExitMutexHolder hold;
  ourAttaches--;
  pthread_cond_broadcast(&ourExitChanged);
}

long stopAttachRetransformationAtExit(int waitMs) {
  timespec deadline = monotonicDeadline(waitMs);
  ExitMutexHolder hold;
  ourExitBegun = true;
  pthread_cond_broadcast(&ourExitChanged);
  while (ourPasses > 0 || ourAttaches > 0) {
    if (pthread_cond_clockwait(&ourExitChanged, &ourExitMutex, CLOCK_MONOTONIC, &deadline) != 0) break;
  }
  // A pass still running counts its batch in flight as left.
  ourReportedLeft = ourLeftAtExit + ourRemaining;
  return ourReportedLeft;
}

XStringImpl<char> attachRetransformationExitNote() {
  long left = 0;
  {
    ExitMutexHolder hold;
    left = ourReportedLeft;
  }
  if (left <= 0) return XS();
  return XS("Retransformation after attach stopped at JVM exit: ") + XS(left) +
         " classes loaded before the attach left uninstrumented";
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_retransformClassesLoadedBeforeAgentAttached(
    JNIEnv* env, jclass) {
  guardNative(env, "CoreNatives", __LINE__, [&] { retransformClassesLoadedBeforeAgentAttached(env); });
}

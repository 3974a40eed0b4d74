// The exit's way out of object-free posting; see ObjectFreeExit.h.
#include "startup/ObjectFreeExit.h"

#include <cstdlib>
#include <cstring>

#include "foundation/Clocks.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "startup/AgentGlobals.h"
#include "startup/EventHandlers.h"
#include "startup/JvmtiUtils.h"

namespace {

// HotSpot's thread that posts the events after a collection.
const char* const POSTING_THREAD = "Service Thread";

const long REPORT_AFTER_NS = 1000000000L;

XStringImpl<char> taskFile(int kernelId, const char* name) {
  XStringImpl<char> path("/proc/self/task/");
  path.appendLong(kernelId);
  path.append("/");
  path.append(name);
  return path;
}

bool isRunnable(int kernelId) {
  XStringImpl<char> text = readTextFileContentOrEmpty(taskFile(kernelId, "stat"));
  return threadStateInStat(text.text, text.length) == 'R';
}

jint JNICALL stopAtFirstReference(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                                   jlong*, jlong*, jint, void*) {
  return JVMTI_VISIT_ABORT;
}

// Objects that died in a collection stay in the tag tables until somebody
// posts them. A heap walk takes them out of every environment's table at a
// safepoint and delivers them on this thread, outside the VM's posting, so
// the switch that follows finds none left to post. Stopped at the first
// root, the walk visits no object, whatever the heap holds and whichever
// environment holds the tags.
void deliverDeadObjectsHere() {
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = stopAtFirstReference;
  ourJVMTI->FollowReferences(0, nullptr, nullptr, &callbacks, nullptr);
}

// Whether nothing was posting across one heap walk: the walk found no dead
// object (so no collection left any since the last look), no handler ran on
// another thread, and the posting thread never got a processor, so it is
// neither in a batch nor held at a safepoint after one: a safepoint that held
// it ended before the walk's own, and waking it would have run it.
bool quietAcrossHeapWalk(int postingThread) {
  // No walk, and so no safepoint, while the posting is plain to see.
  if (ourObjectFreeInHandler.load() != 0 || (postingThread != 0 && isRunnable(postingThread))) return false;
  long events = ourObjectFreeEvents.load();
  long here = objectFreeEventsDeliveredHere();
  long ran = postingThread != 0 ? getThreadRunTimeNs(postingThread) : 0;
  deliverDeadObjectsHere();
  long deliveredHere = objectFreeEventsDeliveredHere() - here;
  if (deliveredHere != 0 || ourObjectFreeEvents.load() - events != deliveredHere) return false;
  if (ourObjectFreeInHandler.load() != 0) return false;
  return postingThread == 0 || (getThreadRunTimeNs(postingThread) == ran && !isRunnable(postingThread));
}

// Turning the events off delivers what is pending first; with them off, the
// exit's own flush neither posts nor waits for a posting thread.
void stopObjectFreeEvents() {
  for (jvmtiEnv* env : {ourJVMTI, ourJVMTI_ClassUnload_class2classNameStrID, ourJVMTI_PersistentObjectIDs}) {
    if (env != nullptr) env->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
  }
}

}  // namespace

char threadStateInStat(const char* text, int length) {
  // The name may hold anything, ")" too: the state follows the last ")".
  int end = -1;
  for (int i = 0; i < length; i++) {
    if (text[i] == ')') end = i;
  }
  return end >= 0 && end + 2 < length && text[end + 1] == ' ' ? text[end + 2] : 0;
}

int findThreadByName(const char* name) {
  XVectorSafe<XStringImpl<char> > tasks;
  FileSearch::listFiles("/proc/self/task", &tasks);
  size_t wanted = std::strlen(name);
  for (int i = 0; i < tasks.length; i++) {
    int kernelId = std::atoi(tasks[i].text);
    if (kernelId <= 0) continue;
    XStringImpl<char> comm = readTextFileContentOrEmpty(taskFile(kernelId, "comm"));
    if (static_cast<size_t>(comm.length) == wanted + 1 && std::strncmp(comm.text, name, wanted) == 0 &&
        comm.text[wanted] == '\n') {
      return kernelId;
    }
  }
  return 0;
}

void leaveObjectFreePosting() {
  int postingThread = findThreadByName(POSTING_THREAD);
  long start = getTimeNs();
  bool reported = false;
  while (!quietAcrossHeapWalk(postingThread)) {
    if (!reported && getTimeNs() - start > REPORT_AFTER_NS) {
      Logger::message("exit: waiting for the VM's object-free posting to end");
      reported = true;
    }
    x_sleep_ms(1);
  }
  if (reported) Logger::message("exit: the VM's object-free posting ended");
  stopObjectFreeEvents();
}

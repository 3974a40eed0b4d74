#include "memory/SnapshotCapture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cpu/CountingSupport.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/EventTablePlayback.h"
#include "cpu/JavaSampling.h"
#include "cpu/ThreadInfo.h"
#include "cpu/Tracing.h"
#include "db/DB.h"
#include "foundation/AbstractWriter.h"
#include "foundation/FileUtils.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "memory/HeapDumpWriter.h"
#include "memory/InstanceCounting.h"
#include "memory/SnapshotHeader.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/CollectionRequests.h"
#include "startup/FaultInjection.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

const char* const CANNOT_OPEN_SNAPSHOT = "Cannot open file to write snapshot";

namespace {

bool noInstanceCountOnPerfSnapshot() {
  static const bool set = ourOptions.isInternalOption("_no_instance_count_on_perf_snapshot_capture");
  return set;
}

bool keepBroken() {
  static const bool set = ourOptions.isInternalOption("_keep_broken");
  return set;
}

void deleteBrokenFile(const XStringImpl<char>& path) {
  if (keepBroken()) return;
  bool deleted = x_deleteFile(path);
  Logger::message(XStringImpl<char>("deleting broken snapshot file ") + path + " - " + (deleted ? "OK" : "failed"));
}

// The descriptor until the writer takes it, and the file of a capture that
// failed on the way.
class CaptureFile {
 public:
  CaptureFile(const XStringImpl<char>& filePath, int descriptor) : path(filePath), fd(descriptor) {}
  ~CaptureFile() {
    if (fd >= 0) close(fd);
    if (settled) return;
    try {
      deleteBrokenFile(path);
    } catch (...) {
      // Already unwinding: the failure in flight is the one to report.
    }
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  const XStringImpl<char>& path;
  int fd;
  bool settled = false;
};

// While the file is written, the traced frames still open on every stack
// carry their time so far and restart their timing afterwards, so that
// the next snapshot adds only the time since. A failed write restarts them
// too: later exits need their entry times.
class OpenFramesClosed {
 public:
  OpenFramesClosed() = default;
  // Plays every thread's events and closes its open frames.
  void close(const LockHolder& lock) {
    for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
      if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
      ThreadInfo* info = ourAllThreadInfos.values[i];
      info->playEvents(lock);
      resetStackTrace(info, false);
    }
  }
  ~OpenFramesClosed() {
    for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
      if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
      // Only the stacks that were set aside are empty here.
      ThreadInfo* info = ourAllThreadInfos.values[i];
      if (info->entryTimes.length != 0) continue;
      // Each thread on its own: one that fails leaves the others' open
      // frames with their entry times.
      try {
        restoreStackTrace(info, false);
      } catch (...) {
        // Reported by the logger; nothing may leave a destructor.
      }
    }
  }
  OpenFramesClosed(const OpenFramesClosed&) = delete;
  OpenFramesClosed& operator=(const OpenFramesClosed&) = delete;
};

// The magic that the header writer puts at the start again; the descriptor
// is left at offset 0. Empty, or the failure's text.
XStringImpl<char> writeMagicAhead(int fd) {
  int error = writeFully(fd, reinterpret_cast<const unsigned char*>(SNAPSHOT_MAGIC),
                         static_cast<long>(std::strlen(SNAPSHOT_MAGIC)));
  if (error == 0 && lseek(fd, 0, SEEK_SET) != 0) error = errno;
  XStringImpl<char> text;
  if (error != 0) recordWriteError(&text, error);
  return text;
}

}  // namespace

int openSnapshotFileForWrite(const XStringImpl<char>& path) {
  int fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  // The name may have been swapped since it was reserved: a file with
  // another name (a hard link) or another owner is someone else's data.
  fd = open(path.text, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != geteuid() ||
      fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SuspendedThreads::suspendOthers() {
  JvmtiArray<jthread> all;
  // The thread references stay in a frame of their own until the threads
  // are resumed.
  if (myFrame == nullptr) myFrame = new LocalRefFrame(myEnv);
  check_JVMTI_error_impl(ourJVMTI->GetAllThreads(&all.count, &all.items), "SnapshotCapture", __LINE__);
  myFrame->hold(all.items, all.count);
  ThreadInfo* caller = getThreadInfoJvmti(myEnv, nullptr);
  for (jint i = 0; i < all.count; i++) {
    jthread thread = all.items[i];
    void* data = nullptr;
    if (ourJVMTI->GetThreadLocalStorage(thread, &data) != JVMTI_ERROR_NONE) data = nullptr;
    if (static_cast<ThreadInfo*>(data) == caller) {
      myFrame->drop(i);
      continue;
    }
    // Kept before it is suspended: no failure can leave a thread suspended
    // without its resumption.
    myThreads.push(thread);
    if (ourJVMTI->SuspendThread(thread) != JVMTI_ERROR_NONE) {
      myThreads.pop();
      myFrame->drop(i);
    }
  }
}

void SuspendedThreads::resumeAll() {
  for (int i = myThreads.length - 1; i >= 0; i--) ourJVMTI->ResumeThread(myThreads.items[i]);
  myThreads.clear();
  delete myFrame;
  myFrame = nullptr;
}

jstring captureSnapshotJVMTI(JNIEnv* env, jstring path, int progressSocket, long snapshotFlags) {
  if (ourJVMTI == nullptr) Logger::error("assertion failed: value is NULL", "SnapshotCapture", __LINE__);
  if (path == nullptr) Logger::error("assertion failed: value is NULL", "SnapshotCapture", __LINE__);
  bool memory = (snapshotFlags & SNAPSHOT_FLAG_MEMORY) != 0;
  int tables = memory || !noInstanceCountOnPerfSnapshot() ? InstanceCounting::INSTANCE_COUNT_TABLE_BIT : 0;
  XStringImpl<char> filePath = createXS(env, path);
  if (isFaultInjected("snapshot capture throws")) Logger::error("injected fault", "SnapshotCapture", __LINE__);

  XStringImpl<char> error;
  // The file is opened and its first bytes written before the instance
  // count's heap walk: a folder that is read-only or full costs the capture
  // one failed call, not a walk of the heap.
  int fd = openSnapshotFileForWrite(filePath);
  if (fd < 0) {
    error = CANNOT_OPEN_SNAPSHOT;
  } else {
    CaptureFile file(filePath, fd);
    error = writeMagicAhead(fd);
    // A collection first, while the threads run, so that the instance
    // counts and the heap dump hold what the program reaches, as the JVM's
    // own heap dump does. Never once they are suspended: one suspended
    // inside a JNI critical region would hold the collection for ever. A
    // capture that the exit overtakes asks only a collector that still
    // runs then. The dump leaves out what its walk from the roots does not
    // reach, also what the threads made and dropped until they stopped.
    if (error.length == 0 && memory) {
      Collection collection = forceGarbageCollectionForSnapshot(env, "SnapshotCapture", __LINE__);
      if (collection == Collection::TIMED_OUT || collection == Collection::EXIT_BEGUN) {
        error = collectionFailureText(collection);
      }
    }
    if (error.length == 0) {
      InstanceCounting counting(env, tables, memory);
      LockHolder lock(&ourLock, "CoreNatives:757");
      CpuTracingPseudoLockScope pseudoLock;
      // Declared after the file: the threads run again before a broken file
      // is deleted.
      SuspendedThreads suspended(env);
      if ((ourCapabilities & CAPABILITY_NO_SUSPEND) == 0) suspended.suspendOthers();
      if (ourDB == nullptr) Logger::error("db is NULL", "SnapshotCapture", __LINE__);
      // The live threads' time up to now, not only up to their last samples.
      creditLiveThreads(lock, env);
      CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->callCountTable, CallCounting::ourCounterBlocks);
      CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->allocObjectCountTable,
                                                    AllocObjectCounting::ourCounterBlocks);
      {
        OpenFramesClosed openFrames;
        openFrames.close(lock);
        file.fd = -1;
        error = writeSnapshotNew(lock, env, fd, progressSocket, filePath, snapshotFlags, &counting);
      }
      suspended.resumeAll();
      logOpenMasterRowCounts(lock);
    }
    if (error.length > 0) deleteBrokenFile(filePath);
    file.settled = true;
  }
  if (error.length == 0) return nullptr;
  return newJavaString(env, error);
}

bool findSnapshot(const LockHolder&, const XStringImpl<char>& path) {
  if (ourDB == nullptr) Logger::error("db is NULL", "SnapshotCapture", __LINE__);
  SnapshotTable* table = ourDB->snapshotTable;
  for (int c = 0; c < table->store.chunkCount; c++) {
    SnapshotRecord* chunk = table->store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      if (chunk[s].stamp == 0) continue;
      if (chunk[s].path < 0) Logger::error("assertion failed", "SnapshotCapture", __LINE__);
      StringRecord* text = ourDB->stringTable->store.getPtr(chunk[s].path, false);
      if (text != nullptr && text->text != nullptr && path == text->text) return true;
    }
  }
  return false;
}

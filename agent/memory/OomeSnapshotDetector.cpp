#include "memory/OomeSnapshotDetector.h"

#include <atomic>

#include "db/Clearing.h"
#include "foundation/FileUtils.h"
#include "foundation/OsSpecific.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

namespace {

const int POLL_MS = 3000;
// A stop request is seen within one step of the poll's wait.
const int STOP_CHECK_MS = 100;
const long HEAP_DUMP_SNAPSHOT_VALUE = 0x1011;

bool changed(long size, long startSize) { return size != -1 && size != startSize; }

std::atomic<bool> ourStopRequested{false};

}  // namespace

OomeDumpWatch::OomeDumpWatch(const XStringImpl<char>& dumpPath, int pid) : path(dumpPath) {
  pidFile = path + "/java_pid";
  pidFile.appendLong(pid);
  pidFile.append(".hprof");
  pathStartSize = getFileSize(path);
  pidFileStartSize = getFileSize(pidFile);
}

XStringImpl<char> OomeDumpWatch::changedFile() const {
  if (changed(getFileSize(pidFile), pidFileStartSize)) return pidFile;
  if (changed(getFileSize(path), pathStartSize)) return path;
  return XStringImpl<char>();
}

void oome_snapshot_detector() {
  XStringImpl<char> path = ourOptions.getHeapDumpPath();
  if (path.length == 0) return;
  OomeDumpWatch watch(path, x_getpid());
  while (true) {
    // Read before the look: a stop asked for meanwhile still gets a last
    // one, which finds the dump of a program dying of its OutOfMemoryError.
    bool last = ourStopRequested.load();
    XStringImpl<char> file = watch.changedFile();
    if (file.length > 0) {
      addSnapshotInfo(file, HEAP_DUMP_SNAPSHOT_VALUE);
      return;
    }
    if (last) return;
    for (int waited = 0; waited < POLL_MS && !ourStopRequested.load(); waited += STOP_CHECK_MS) {
      sleepInAgentThread(STOP_CHECK_MS);
    }
  }
}

void requestOomeSnapshotDetectorStop(bool stop) { ourStopRequested.store(stop); }

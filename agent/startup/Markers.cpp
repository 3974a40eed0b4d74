// The shared-memory marker table; see Markers.h.
#include "startup/Markers.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/XSet.h"
#include "startup/Options.h"

namespace {

// Constant-initialised and never destroyed.
union NeverDestroyedTable {
  MarkerTable table;
  constexpr NeverDestroyedTable() : table(MarkerTable::SEGMENT_KEY, MarkerTable::MUTEX_KEY) {}
  ~NeverDestroyedTable() {}
};
NeverDestroyedTable ourMachineTable;

const char* const SOURCE = "MarkersOnSharedMemory";

// The keys already reported per attach failure, so that retries on every
// call do not flood the log.
enum AttachFailure { SHMGET_FAILED, SHMAT_NULL, SHMAT_ERROR, ATTACH_FAILURES };
std::mutex ourReportedLock;
XVector<int, 10> ourReportedKeys[ATTACH_FAILURES];

bool firstReport(AttachFailure failure, int key) {
  std::lock_guard<std::mutex> guard(ourReportedLock);
  XVector<int, 10>& keys = ourReportedKeys[failure];
  for (int i = 0; i < keys.length; i++) {
    if (keys.items[i] == key) return false;
  }
  keys.push(key);
  return true;
}

XStringImpl<char> logPrefix(int key) {
  char hex[16];
  snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned int>(key));
  return XStringImpl<char>("shmem ") + hex + ": ";
}

void appendErrno(XStringImpl<char>& line, int error) {
  line.appendLong(error);
  line.appendChar(' ');
  line.append(x_strerror(error));
}

// Whether a failed open of /proc/<pid> says the process is gone: running
// out of descriptors says nothing about it.
bool openFailureMeansGone(int error) { return error != EMFILE && error != ENFILE; }

bool isGone(int pid) {
  XStringImpl<char> path("/proc/");
  path.appendLong(pid);
  int descriptor = openFileForRead(path);
  if (descriptor >= 0) {
    close(descriptor);
    return false;
  }
  return openFailureMeansGone(errno);
}

void freeSlot(Marker* slot) {
  slot->port = 0;
  slot->flags = 0;
  slot->sessionName[0] = 0;
  slot->pid = 0;
}

}  // namespace

MarkerTable& ourMarkerTable = ourMachineTable.table;

MarkerTable::~MarkerTable() {
  Marker* memory = myMemory.load();
  if (memory != nullptr) shmdt(memory);
  delete myMutex.load();
}

void* createSharedMemoryUnix(int key, unsigned long size) {
  int id = shmget(key, size, IPC_CREAT | 0666);
  if (id == -1) {
    int error = errno;
    if (firstReport(SHMGET_FAILED, key)) {
      XStringImpl<char> line = logPrefix(key) + "shmget(): errno=";
      appendErrno(line, error);
      Logger::message(line);
    }
    return nullptr;
  }
  void* address = shmat(id, nullptr, 0);
  if (address == nullptr || address == reinterpret_cast<void*>(-1)) {
    int error = errno;
    AttachFailure failure = address == nullptr ? SHMAT_NULL : SHMAT_ERROR;
    if (firstReport(failure, key)) {
      XStringImpl<char> line =
          logPrefix(key) + (failure == SHMAT_NULL ? "shmat() -> NULL: shmid=" : "shmat() -> -1: shmid=");
      line.appendLong(id);
      line.append(" errno=");
      appendErrno(line, error);
      Logger::message(line);
    }
    return nullptr;
  }
  Logger::message(logPrefix(key) + "OK");
  return address;
}

void MarkerTable::attachMarkerTable() {
  if (myMemory.load() != nullptr && myMutex.load() != nullptr) return;
  std::lock_guard<std::mutex> guard(myAttachLock);
  // A failed attach is tried again at the next call.
  if (myMemory.load() == nullptr) {
    myMemory.store(static_cast<Marker*>(createSharedMemoryUnix(mySegmentKey, SEGMENT_SIZE)));
  }
  // Also without the segment: the mutex is the same machine-wide word.
  if (myMutex.load() == nullptr) myMutex.store(new InterProcessMutex(myMutexKey));
}

void MarkerTable::removeStaleMarkers() {
  Marker* memory = myMemory.load();
  if (memory == nullptr) return;
  InterProcessMutexHolder holder(mutex());
  for (int i = 0; i < SLOT_COUNT; i++) {
    Marker* slot = memory + i;
    int pid = slot->pid;
    if (pid != 0 && isGone(pid)) freeSlot(slot);
  }
}

Marker* MarkerTable::findMarkerByPid(int pid, bool allocate) {
  Marker* memory = myMemory.load();
  if (memory == nullptr) Logger::error("assertion failed", SOURCE, 560);
  // Pid 0 marks the free slots; no process owns them.
  if (pid == 0) return nullptr;
  for (int i = 0; i < SLOT_COUNT; i++) {
    if (memory[i].pid == pid) return memory + i;
  }
  if (!allocate) return nullptr;
  int start = (pid & 0x7FFFFFFF) % SLOT_COUNT;
  for (int n = 0; n < SLOT_COUNT; n++) {
    Marker* slot = memory + (start + n) % SLOT_COUNT;
    if (slot->pid == 0) {
      slot->port = 0;
      slot->flags = 0;
      slot->sessionName[0] = 0;
      slot->pid = pid;
      return slot;
    }
  }
  Logger::message("warning: findMarkerByPid: no free slots in 0");
  return nullptr;
}

void MarkerTable::createMarker(int port, int flags, const XStringImpl<char>& sessionName) {
  attachMarkerTable();
  removeStaleMarkers();
  XStringImpl<char> name = sessionName;
  if (name.length > NAME_LIMIT - 1) name = XStringImpl<char>(sessionName.text, NAME_LIMIT - 3) + "...";
  if (myMemory.load() == nullptr) return;
  InterProcessMutexHolder holder(mutex());
  Marker* slot = findMarkerByPid(x_getpid(), true);
  if (slot == nullptr) return;
  slot->port = port;
  int n = 0;
  for (; n < name.length && n < NAME_LIMIT; n++) slot->sessionName[n] = name.text[n];
  slot->sessionName[n] = 0;
  slot->flags = flags;
}

bool MarkerTable::fillMarked(int mask, XVector<int, 10>& out) {
  attachMarkerTable();
  removeStaleMarkers();
  Marker* memory = myMemory.load();
  if (memory == nullptr) return false;
  InterProcessMutexHolder holder(mutex());
  XSet<int> taken(64);
  for (int i = 0; i < SLOT_COUNT; i++) {
    int pid = memory[i].pid;
    int port = memory[i].port;
    int flags = memory[i].flags;
    if (pid == 0 || (flags & mask) == 0 || taken.contains(pid)) continue;
    taken.add(pid);
    out.push(pid);
    out.push(port);
    out.push(flags);
  }
  return true;
}

XStringImpl<char> MarkerTable::getSessionNameFromMarker(int pid) {
  attachMarkerTable();
  if (myMemory.load() == nullptr) return XStringImpl<char>();
  InterProcessMutexHolder holder(mutex());
  Marker* slot = findMarkerByPid(pid, false);
  if (slot == nullptr) return XStringImpl<char>();
  // Another process may have left no NUL: the name ends within its slot.
  const void* end = memchr(slot->sessionName, 0, NAME_LIMIT);
  int length = end == nullptr ? NAME_LIMIT : static_cast<int>(static_cast<const char*>(end) - slot->sessionName);
  return XStringImpl<char>(slot->sessionName, length);
}

void MarkerTable::fillFreePorts(XVector<int, 10>* ports, int from, int to, bool skipTable) {
  if (ports == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, 485);
  ports->clear();
  for (long port = from; port <= to; port++) ports->push(static_cast<int>(port));
  if (skipTable) return;
  attachMarkerTable();
  removeStaleMarkers();
  Marker* memory = myMemory.load();
  if (memory == nullptr) return;
  XVector<int, 10> named;
  {
    InterProcessMutexHolder holder(mutex());
    for (int i = 0; i < SLOT_COUNT; i++) {
      if (memory[i].pid >= 1 && memory[i].port >= 1) named.push(memory[i].port);
    }
  }
  if (named.length == 0) return;
  std::sort(named.items, named.items + named.length);
  int kept = 0;
  for (int i = 0; i < ports->length; i++) {
    int port = ports->items[i];
    if (!std::binary_search(named.items, named.items + named.length, port)) ports->items[kept++] = port;
  }
  ports->length = kept;
}

Marker* findMarkerByPid(int table, int pid, bool allocate) {
  if (table < 0) Logger::error("assertion failed", SOURCE, 556);
  if (table != 0) Logger::error("assertion failed", SOURCE, 557);
  return ourMarkerTable.findMarkerByPid(pid, allocate);
}

void createMarker(int port, int flags, const XStringImpl<char>& sessionName) {
  ourMarkerTable.createMarker(port, flags, sessionName);
}

bool fillMarked(int mask, XVector<int, 10>& out) { return ourMarkerTable.fillMarked(mask, out); }

XStringImpl<char> getSessionNameFromMarker(int pid) { return ourMarkerTable.getSessionNameFromMarker(pid); }

void fillFreePorts(XVector<int, 10>* ports, int from, int to) {
  ourMarkerTable.fillFreePorts(ports, from, to, ourOptions.skipAdvancedPortCheck);
}

// The machine-wide table of agent markers: every profiled JVM leaves its
// pid, the port its Java side serves, a flags word and its session name in
// one System V segment that all users share; front ends list the agents
// there and everybody picks free ports from it. Markers of processes that
// are gone are removed by whoever touches the table next. Anyone local can
// write the segment, so its content is only ever read inside its slot.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/InterProcessMutex.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

// One slot, 60 bytes in the machine's byte order; pid 0 marks a free slot.
struct Marker {
  int port;
  int flags;
  char sessionName[48];
  int pid;
};
static_assert(sizeof(Marker) == 60, "the slot layout is shared with other processes");

class MarkerTable {
 public:
  static constexpr int SLOT_COUNT = 17929;
  static constexpr unsigned long SEGMENT_SIZE = SLOT_COUNT * sizeof(Marker);
  static constexpr int SEGMENT_KEY = 0x42341490;
  static constexpr int MUTEX_KEY = 0x42341491;
  // Text bytes of a stored name; longer names keep 44 bytes and "...".
  static constexpr int NAME_LIMIT = 47;

  // Nothing is attached or created before the first operation.
  constexpr MarkerTable(int segmentKey, int mutexKey)
      : mySegmentKey(segmentKey), myMutexKey(mutexKey), myMemory(nullptr), myMutex(nullptr) {}

  // Detaches and releases what the table took; the process's own table is
  // never destroyed, since JVM threads may use it until the very end.
  ~MarkerTable();

  MarkerTable(const MarkerTable&) = delete;
  MarkerTable& operator=(const MarkerTable&) = delete;

  // Writes or updates the calling process's own marker.
  void createMarker(int port, int flags, const XStringImpl<char>& sessionName);
  // Appends (pid, port, flags) per marked live process whose flags share a
  // bit with mask; false when the segment is unavailable.
  bool fillMarked(int mask, XVector<int, 10>& out);
  // Empty when the process has no marker; stale markers are not removed.
  XStringImpl<char> getSessionNameFromMarker(int pid);
  // The ports from..to that no live process's marker names; with
  // skipTable the whole range, the table untouched.
  void fillFreePorts(XVector<int, 10>* ports, int from, int to, bool skipTable);

  // The slot of pid, or (allocate) a free one claimed for it; null when
  // there is none. The caller holds the machine-wide mutex.
  Marker* findMarkerByPid(int pid, bool allocate);

  // The attached slots, null while the segment is unavailable.
  Marker* slots() const { return myMemory.load(); }

 private:
  void attachMarkerTable();
  void removeStaleMarkers();
  InterProcessMutex* mutex() const { return myMutex.load(); }

  const int mySegmentKey;
  const int myMutexKey;
  // Two threads reaching the first use together attach once.
  std::mutex myAttachLock;
  std::atomic<Marker*> myMemory;
  std::atomic<InterProcessMutex*> myMutex;
};

// The process's table on the machine-wide keys (table number 0).
extern MarkerTable& ourMarkerTable;

// Attaches (creating it when missing, mode 0666) the segment of key; null on
// failure, logged once per failure kind and key in this process.
void* createSharedMemoryUnix(int key, unsigned long size);

// The operations on table number 0, the only one.
Marker* findMarkerByPid(int table, int pid, bool allocate);
void createMarker(int port, int flags, const XStringImpl<char>& sessionName);
bool fillMarked(int mask, XVector<int, 10>& out);
XStringImpl<char> getSessionNameFromMarker(int pid);
// Honours the start-up option skip_advanced_port_check.
void fillFreePorts(XVector<int, 10>* ports, int from, int to);

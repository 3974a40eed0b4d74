// The record types of the database's twenty fixed tables. Every record
// begins with its int modification stamp: 0 never written (absent),
// positive the stamp of its last change, negative deleted at that stamp.
// Fields follow in the order the table transfer writes them.
#pragma once

#include "foundation/XVector.h"

struct StringRecord {
  int stamp;
  // NUL-terminated bytes as received (modified UTF-8), owned by the string pool.
  char* text;
};

struct ThreadRecord {
  int stamp;
  int name;
  int groupName;
  // The thread's number in the thread-frame index.
  int tfiIndex;
  int trn;
  long nativeThreadId;
  int daemon;
  long startUptimeNs;
  long endUptimeNs;
};

struct MethodRecord {
  int stamp;
  int methodName;
  int parameters;
  int className;
  int returnType;
  int sourceName;
  int flags;
};

// Method flag bits.
enum : int {
  METHOD_FLAG_AGENT = 0x1,
  METHOD_FLAG_WALL_TIME = 0x4,
  METHOD_FLAG_PROBE_INSTRUMENTED = 0x10,
  METHOD_FLAG_PROBE_CALLBACK = 0x40,
  METHOD_FLAG_INSTRUMENTED = 0x80,
  METHOD_FLAG_ALWAYS_WALL_TIME = 0x100,
  METHOD_FLAG_EXCLUDED = 0x200,
  METHOD_FLAG_EXCLUDED_MARK = 0x400,
  METHOD_FLAG_NATIVE = 0x800,
  METHOD_FLAG_NEVER_EXCLUDED = 0x1000,
};

struct ThreadFrameRecord {
  int stamp;
  int thread;
  int frame;
};

struct MonitorRecord {
  int stamp;
  int trn;
  int frame;
  int ownerTrn;
  int className;
  long waitTimeNs;
  long waitCount;
};

struct CpuProfilingRecord {
  int stamp;
  long timeNs;
  long invocations;
};

struct InstanceCountRecord {
  int stamp;
  int className;
  int instances;
  long size;
};

struct FrameRecord {
  int stamp;
  int parent;
  int codePoint;
  int firstChild;
  int nextSibling;
};

struct TableGenerationRecord {
  int stamp;
};

struct SnapshotRecord {
  int stamp;
  int path;
  long flags;
};

struct AllocInfoRecord {
  int stamp;
  long objectCount;
  long totalSize;
  long accumulatedAgeMs;
};

struct GenerationRecord {
  int stamp;
  int description;
  long startUptimeMs;
};

struct PropertyRecord {
  int stamp;
  int name;
  int value;
};

struct ExceptionRecord {
  int stamp;
  int trn;
  int throwFrame;
  int catchFrame;
  int className;
  long count;
};

// One row of an event table. The values live behind a pointer so that the
// record stays a plain layout for the chunk store; null means no values.
struct EventRecord {
  int stamp;
  int tableId;
  int eventId;
  XVector<int, 10>* values;

  EventRecord() : stamp(0), tableId(0), eventId(0), values(nullptr) {}
  EventRecord(const EventRecord& other) : EventRecord() { *this = other; }
  ~EventRecord() { delete values; }

  // A deep copy: two records never share a values vector.
  EventRecord& operator=(const EventRecord& other) {
    if (this == &other) return *this;
    stamp = other.stamp;
    tableId = other.tableId;
    eventId = other.eventId;
    delete values;
    values = nullptr;
    if (other.values != nullptr) {
      values = new XVector<int, 10>();
      for (int i = 0; i < other.values->length; i++) values->push(other.values->items[i]);
    }
    return *this;
  }

  int valueCount() const { return values == nullptr ? 0 : values->length; }
  int valueCapacity() const { return values == nullptr ? 0 : values->capacity; }
};

struct CodePointRecord {
  int stamp;
  int method;
  int line;
};

struct CallCountRecord {
  int stamp;
  long count;
  long base;
};

struct AllocPointRecord {
  int stamp;
  int codePoint;
  int className;
};

struct AllocObjectCountRecord {
  int stamp;
  long count;
  long base;
};

struct _ThreadState {
  int trn;
  int frame;
  int state;
  long cpuTimeNs;
};

// One telemetry sample: 12 fixed values then (key, value) pairs, and the
// thread states when stack telemetry was on.
struct TelemetryRecord {
  int stamp;
  XVector<int, 10> values;
  XVector<_ThreadState, 10> threadStates;
  bool hasThreadStates;

  TelemetryRecord();
  TelemetryRecord(const TelemetryRecord&) = delete;
  TelemetryRecord& operator=(const TelemetryRecord&) = delete;

  // Back to 12 zeros and no states, keeping the vectors' buffers.
  void reset();
};

// The agent's in-memory profiling database: one instance, `ourDB`, made at
// agent load by createAndInitializeDB and kept until the process ends. It
// owns the twenty fixed tables, the event-table slots, the modification
// stamp by which readers fetch only changes, and the thread-frame index.
// Everything in it is used under ourLock.
#pragma once

#include "db/DBTable.h"
#include "foundation/XString.h"

class EventTable;
class ThreadFrameIndex;

// Table ids: the index into DB::tables, and the table number on the wire.
enum TableId : int {
  TABLE_STRING = 0,
  TABLE_THREAD = 1,
  TABLE_METHOD = 2,
  TABLE_THREAD_FRAME = 3,
  TABLE_MONITOR = 4,
  TABLE_CPU_PROFILING = 5,
  TABLE_INSTANCE_COUNT = 6,
  TABLE_FRAME = 7,
  TABLE_TABLE_GENERATION = 8,
  TABLE_SNAPSHOT = 9,
  TABLE_ALLOC_INFO = 10,
  TABLE_GENERATION = 11,
  TABLE_PROPERTIES = 12,
  TABLE_TELE = 13,
  TABLE_EXCEPTION = 14,
  TABLE_EVENT = 15,
  TABLE_CODE_POINT = 16,
  TABLE_CALL_COUNT = 17,
  TABLE_ALLOC_POINT = 18,
  TABLE_ALLOC_OBJECT_COUNT = 19,
  TABLE_COUNT = 20,
};

class DB {
 public:
  static constexpr int EVENT_TABLE_SLOTS = 128;
  static constexpr int FIRST_EVENT_TABLE_ID = 32;
  // Chunk slots of a new table (indices 0 to 1,279), and of the method table.
  static constexpr int INITIAL_CHUNKS = 5;
  static constexpr int METHOD_TABLE_CHUNKS = 40961;

  DBTableBase* tables[TABLE_COUNT];
  EventTable* eventTables[EVENT_TABLE_SLOTS];
  int telemetryCapacity;
  int nextEventTableId;
  int currentStamp;
  long sessionId;
  XStringImpl<char> sessionName;

  StringTable* stringTable;
  ThreadTable* threadTable;
  MethodTable* methodTable;
  ThreadFrameTable* threadFrameTable;
  MonitorTable* monitorTable;
  CpuProfilingTable* cpuProfilingTable;
  InstanceCountTable* instanceCountTable;
  FrameTable* frameTable;
  TableGenerationTable* tableGenerationTable;
  SnapshotTable* snapshotTable;
  AllocInfoTable* allocInfoTable;
  GenerationTable* generationTable;
  PropertyTable* propertiesTable;
  TelemetryTable* teleTable;
  ExceptionTable* exceptionTable;
  EventRecordTable* eventTable;
  CodePointTable* codePointTable;
  CallCountTable* callCountTable;
  AllocPointTable* allocPointTable;
  AllocObjectCountTable* allocObjectCountTable;

  ThreadFrameIndex* threadFrameIndex;

  // The empty database; a capacity below 1 is an assertion failure.
  explicit DB(int telemetryCapacity);
  ~DB();

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates the database, publishes it (ourDB, ourMethodTable, ourFrameTable)
  // and writes its start-up contents.
  static DB* createAndInitializeDB(int telemetryCapacity);

  // The first property record named by the string id, -1 when none.
  int findPropertyRecordIndex(int nameStringId);
  // Returns the string id of the name; an unchanged value keeps its stamp.
  int setProperty(const char* name, int value);
  // The caller holds ourLock.
  XStringImpl<char> getStatistics();

  // Event tables (EventTable.cpp): the new table's id, 32 to 127, or a
  // negative code for a malformed text; schema violations throw.
  int createEventTableByDescription(const XStringImpl<char>& description);
  // The lowest id whose description equals the text byte for byte, else -1.
  int findEventTableByDescription(const XStringImpl<char>& description);

 private:
  void createTables();
  void deleteTables();
};

// The "tq.system.physical.memory.mb" value: megabytes, -1 when the size is unknown.
int physicalMemoryMb(long bytes);

extern DB* ourDB;
extern MethodTable* ourMethodTable;
extern FrameTable* ourFrameTable;
// Method index of the pseudo method "<<own>>" that stands for a method's own time.
extern int ownLineNumberMethod;

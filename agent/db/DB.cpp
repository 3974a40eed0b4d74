#include "db/DB.h"

#include <cstring>
#include <ctime>
#include <new>

#include "cpu/ThreadInfo.h"
#include "db/EventTable.h"
#include "db/StringPool.h"
#include "db/ThreadFrameIndex.h"
#include "db/XMethod.h"
#include "foundation/Clocks.h"
#include "foundation/LockHolder.h"
#include "foundation/OsSpecific.h"
#include "startup/Options.h"

DB* ourDB = nullptr;
MethodTable* ourMethodTable = nullptr;
FrameTable* ourFrameTable = nullptr;
int ownLineNumberMethod = 0;

XStringImpl<char> formatBytes(long bytes) {
  XStringImpl<char> text(bytes / 1048576);
  text = text + " MB (=";
  text.appendLong(bytes);
  return text + " bytes)";
}

int physicalMemoryMb(long bytes) { return bytes > 0 ? static_cast<int>(bytes >> 20) : -1; }

int x_abs(int value) { return value >= 0 ? value : -value; }

void dbIndexFail() { Logger::error("assertion failed", "DB", 107); }

XStringImpl<char> formatTableStatistics(const XStringImpl<char>& name, long live, long from, long to, long bytes) {
  XStringImpl<char> line(name);
  while (line.length < 20) line.appendChar(' ');
  line = line + " records=";
  line.append(XStringImpl<char>::formatLong(live, 8, ' '));
  line = line + "/";
  line.append(XStringImpl<char>::formatLong(from, 8, ' '));
  line = line + " - ";
  line.append(XStringImpl<char>::formatLong(to, 8, ' '));
  line = line + " allocated=";
  line.append(formatBytes(bytes));
  return line;
}

DB::DB(int capacity)
    : telemetryCapacity(capacity), nextEventTableId(FIRST_EVENT_TABLE_ID), currentStamp(1), sessionId(0),
      threadFrameIndex(nullptr) {
  if (capacity < 1) Logger::error("assertion failed", "DB", 14);
  long now = time(nullptr);
  int pid = x_getpid();
  sessionId = now ^ (static_cast<long>(pid) << 32);
  XStringImpl<char> line("session_id: ");
  line.appendLong(sessionId);
  line = line + " (";
  line.appendLong(now);
  line = line + ",";
  line.appendLong(pid);
  line = line + ")";
  Logger::message(line);

  for (int i = 0; i < TABLE_COUNT; i++) tables[i] = nullptr;
  for (int i = 0; i < EVENT_TABLE_SLOTS; i++) eventTables[i] = nullptr;
  try {
    createTables();
    threadFrameIndex = new ThreadFrameIndex(this);
  } catch (...) {
    // Out of memory half-way: release what was built before it propagates.
    deleteTables();
    throw;
  }
}

void DB::createTables() {
  const FrameRecord frameTemplate = {0, -1, 0, -1, -1};
  tables[TABLE_STRING] = stringTable = new StringTable("string", INITIAL_CHUNKS, StringRecord());
  tables[TABLE_THREAD] = threadTable = new ThreadTable("thread", INITIAL_CHUNKS, ThreadRecord());
  tables[TABLE_METHOD] = methodTable = new MethodTable("method", METHOD_TABLE_CHUNKS, MethodRecord());
  tables[TABLE_THREAD_FRAME] = threadFrameTable =
      new ThreadFrameTable("thread_frame", INITIAL_CHUNKS, ThreadFrameRecord());
  tables[TABLE_MONITOR] = monitorTable = new MonitorTable("monitor", INITIAL_CHUNKS, MonitorRecord());
  tables[TABLE_CPU_PROFILING] = cpuProfilingTable =
      new CpuProfilingTable("cpu_profiling", INITIAL_CHUNKS, CpuProfilingRecord());
  tables[TABLE_INSTANCE_COUNT] = instanceCountTable =
      new InstanceCountTable("instance_count", INITIAL_CHUNKS, InstanceCountRecord());
  tables[TABLE_FRAME] = frameTable = new FrameTable("frame", INITIAL_CHUNKS, frameTemplate);
  tables[TABLE_TABLE_GENERATION] = tableGenerationTable =
      new TableGenerationTable("table_generation", INITIAL_CHUNKS, TableGenerationRecord());
  tables[TABLE_SNAPSHOT] = snapshotTable = new SnapshotTable("snapshot", INITIAL_CHUNKS, SnapshotRecord());
  tables[TABLE_ALLOC_INFO] = allocInfoTable = new AllocInfoTable("alloc_info", INITIAL_CHUNKS, AllocInfoRecord());
  tables[TABLE_GENERATION] = generationTable =
      new GenerationTable("generation", INITIAL_CHUNKS, GenerationRecord());
  tables[TABLE_PROPERTIES] = propertiesTable = new PropertyTable("properties", INITIAL_CHUNKS, PropertyRecord());
  tables[TABLE_TELE] = teleTable = new TelemetryTable("tele", telemetryCapacity);
  tables[TABLE_EXCEPTION] = exceptionTable = new ExceptionTable("exception", INITIAL_CHUNKS, ExceptionRecord());
  tables[TABLE_EVENT] = eventTable = new EventRecordTable("event", INITIAL_CHUNKS, EventRecord());
  tables[TABLE_CODE_POINT] = codePointTable = new CodePointTable("code_point", INITIAL_CHUNKS, CodePointRecord());
  tables[TABLE_CALL_COUNT] = callCountTable = new CallCountTable("call_count", INITIAL_CHUNKS, CallCountRecord());
  tables[TABLE_ALLOC_POINT] = allocPointTable =
      new AllocPointTable("alloc_point", INITIAL_CHUNKS, AllocPointRecord());
  tables[TABLE_ALLOC_OBJECT_COUNT] = allocObjectCountTable =
      new AllocObjectCountTable("alloc_object_count", INITIAL_CHUNKS, AllocObjectCountRecord());
}

void DB::deleteTables() {
  for (int i = 0; i < TABLE_COUNT; i++) {
    delete tables[i];
    tables[i] = nullptr;
  }
}

DB::~DB() {
  deleteTables();
  deleteEventTables(this);
  if (threadFrameIndex != nullptr) threadFrameIndex->clearThreadFrameIndex();
  delete threadFrameIndex;
}

DB* DB::createAndInitializeDB(int capacity) {
  DB* db = new DB(capacity);
  ourDB = db;
  ourMethodTable = db->methodTable;
  ourFrameTable = db->frameTable;
  db->sessionName = ourOptions.sessionName;

  XStringImpl<char> empty;
  struct Pseudo {
    const char* name;
    ThreadInfo** global;
  };
  const Pseudo pseudoThreads[] = {
      {"<Oldest finished threads>", &ourOldestFinishedThreads},
      {"VM Start", &ourVMStartThread},
      {"<Thread could not be retrieved>", &ourUnknownAllocatorThread},
      {"<unknown>", &ourThreadUnknown},
  };
  for (const Pseudo& p : pseudoThreads) {
    *p.global = new ThreadInfo(XStringImpl<char>(p.name), empty, 0, 0, nullptr, false);
    (*p.global)->applyThreadNameToDB(db);
  }
  {
    LockHolder lock(&ourLock, "DB:103");
    ourVMStartThread->onThreadStart(lock);
    ourUnknownAllocatorThread->onThreadStart(lock);
    ourThreadUnknown->onThreadStart(lock);
  }

  // Fixed record numbers: the telemetry native updates records 1 to 6 by index.
  const char* telemetryProperties[] = {
      "telec.non.heap.memory.max.kb", "telec.unloaded.class.count",      "telec.peak.thread.count",
      "telec.total.started.thread.count", "telec.deadlock.found", "telec.heap.memory.max.kb",
  };
  int indices[6];
  for (int i = 0; i < 6; i++) {
    indices[i] = db->propertiesTable->pool.nextIndex();
    if (indices[i] < 0) dbIndexFail();
    db->propertiesTable->getRecord(indices[i], true)->name = StringPool::getStrIDImpl(telemetryProperties[i], false);
  }
  for (int i = 0; i < 6; i++) db->propertiesTable->setRecordModificationStamp(indices[i], db->currentStamp);

  db->setProperty("tq.system.physical.memory.mb", physicalMemoryMb(getSystemPhysicalMemorySize()));

  XStringImpl<char> startTime(getCurrentTimeMs());
  db->setProperty("kpx.vm.starttime", StringPool::getStrIDImpl(startTime.text, false));

  XVectorSafe<XStringImpl<char> > arguments;
  getCommandLineParameters(&arguments);
  XStringImpl<char> commandLine;
  for (int i = 0; i < arguments.length; i++) {
    if (commandLine.length > 0) commandLine = commandLine + "\n";
    commandLine.append(arguments[i]);
  }
  db->setProperty("kpx.command.line", StringPool::getStrIDImpl(commandLine.text, false));

  ownLineNumberMethod = XMethod::getByName(XStringImpl<char>("own"), XStringImpl<char>("<<own>>"),
                                           XStringImpl<char>("()"), XStringImpl<char>("void"), empty, false);
  XStringImpl<char> methodLine("line_method: ");
  methodLine.appendLong(ownLineNumberMethod);
  Logger::message(methodLine);

  XStringImpl<char> project = ourOptions.getInternalOption("_ide_project_name");
  db->setProperty("kpx.ide_project_name", StringPool::getStrIDImpl(project.text, false));
  return db;
}

int DB::findPropertyRecordIndex(int nameStringId) {
  for (int i = 0; i < propertiesTable->store.capacity; i++) {
    PropertyRecord* record = propertiesTable->store.getPtr(i, false);
    if (record != nullptr && record->name == nameStringId) return i;
  }
  return -1;
}

int DB::setProperty(const char* name, int value) {
  int id = StringPool::getStrIDImpl(name, false);
  int index = findPropertyRecordIndex(id);
  if (index == -1) {
    index = propertiesTable->pool.nextIndex();
    if (index < 0) dbIndexFail();
    PropertyRecord* record = propertiesTable->getRecord(index, true);
    record->name = id;
    record->value = value;
    record->stamp = currentStamp;
    return id;
  }
  PropertyRecord* record = propertiesTable->getRecord(index, true);
  if (record->value != value) {
    record->value = value;
    record->stamp = currentStamp;
  }
  return id;
}

XStringImpl<char> DB::getStatistics() {
  XStringImpl<char> text;
  long total = 0;
  for (int id = 0; id < TABLE_COUNT; id++) {
    text.append(tables[id]->getStatistics(&total));
    text = text + "\n";
    if (id != TABLE_EVENT) continue;
    long n = 0, withExcess = 0, values = 0, maxValues = 0, bytes = 0, maxBytes = 0;
    XIntChunkMap<EventRecord>& events = eventTable->store;
    for (int c = 0; c < events.chunkCount; c++) {
      EventRecord* chunk = events.chunks[c];
      if (chunk == nullptr) continue;
      for (int s = 0; s < 256; s++) {
        EventRecord& r = chunk[s];
        if (r.stamp == 0) continue;
        long count = r.valueCount();
        long size = r.valueCapacity() * 4L + 8;
        n++;
        if (count > 10) withExcess++;
        values += count;
        bytes += size;
        if (count > maxValues) maxValues = count;
        if (size > maxBytes) maxBytes = size;
      }
    }
    XStringImpl<char> lines("   counted records: total=");
    lines.appendLong(n);
    lines = lines + " with_excess=";
    lines.appendLong(withExcess);
    lines = lines + "\n   myValues length: total=";
    lines.appendLong(values);
    lines = lines + " avg=";
    lines.appendLong(n == 0 ? 0 : values / n);
    lines = lines + " max=";
    lines.appendLong(maxValues);
    lines = lines + "\n   myValues bytes: total=";
    lines.append(formatBytes(bytes));
    lines = lines + " avg=";
    lines.appendLong(n == 0 ? 0 : bytes / n);
    lines = lines + " max=";
    lines.appendLong(maxBytes);
    lines = lines + "\n";
    text.append(lines);
  }
  text = text + "\ntelemetryLimit=";
  text.appendLong(telemetryCapacity);
  text = text + "\n";

  long stringBytes = 0;
  StringTable* strings = stringTable;
  for (int c = 0; c < strings->store.chunkCount; c++) {
    StringRecord* chunk = strings->store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      if (chunk[s].text != nullptr) stringBytes += static_cast<long>(std::strlen(chunk[s].text));
    }
  }
  text = text + "\nString bodies: ";
  text.append(formatBytes(stringBytes));
  text = text + "\n";
  total += stringBytes;

  long tfiBytes = threadFrameIndex->getAllocatedBytes();
  text = text + "TFI: ";
  text.append(formatBytes(tfiBytes));
  text = text + "\n";
  total += tfiBytes;

  text = text + "\nTotal size: ";
  text.append(formatBytes(total));
  text = text + "\n";
  return text;
}

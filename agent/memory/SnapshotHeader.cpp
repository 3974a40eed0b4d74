#include "memory/SnapshotHeader.h"

#include <ctime>

#include "db/DB.h"
#include "db/EventTable.h"
#include "foundation/Logger.h"
#include "foundation/XStringMap.h"
#include "startup/Options.h"

const char* const SNAPSHOT_MAGIC = "TESSARO_FILE_60000";

namespace {

const int HEADER_RECORD_TAG = 37;
const char* const AGENT_VERSION_TEXT = "Tessaro Java Profiler 2019.8-b126";
const char* const BANNER = "Tessaro Java Profiler snapshot, https://www.tessaro.com\n";
const char* const OBJECT_COUNT_PLACEHOLDER = "         0";

XStringImpl<char> decimal(long value) { return XStringImpl<char>(value); }

}  // namespace

void writeSnapshotHeaderAndEventTableDescriptionsNew(DB* db, SnapshotWriter& writer, long snapshotFlags, int idSize) {
  if (db == nullptr) Logger::error("assertion failed: value is NULL", "SnapshotHeader", __LINE__);
  long creationMs = static_cast<long>(time(nullptr)) * 1000;
  for (const char* c = SNAPSHOT_MAGIC; *c != 0; c++) writer.writeByte(*c);
  writer.writeByte(0);
  writer.writeInt(idSize);
  writer.writeLong(creationMs);

  XStringMap<XStringImpl<char> > values{XStringImpl<char>()};
  values.put("header", BANNER);
  values.put("snapshot_version", "90");
  values.put("created_by_version", AGENT_VERSION_TEXT);
  values.put("agent_version", AGENT_VERSION_TEXT);
  values.put("platform", "linux-x86-64");
  values.put("session_id", decimal(db->sessionId));
  values.put("session_name", db->sessionName);
  values.put("snapshot_flags", decimal(snapshotFlags));
  values.put("creation_time_ms", decimal(creationMs));
  values.put("sizeof_pointer", "8");

  writer.beginTag(HEADER_RECORD_TAG);
  writer.writeByte(1);
  writer.writeInt(values.size() + 1);
  for (int i = 0; i < values.size(); i++) {
    writer.writeString(values.keys[i]);
    writer.writeString(values.values[i]);
  }
  writer.writeString("oid_count");
  writer.objectCountOffset = writer.currentPosition();
  writer.writeString(OBJECT_COUNT_PLACEHOLDER);
  for (int id = DB::FIRST_EVENT_TABLE_ID; id < DB::EVENT_TABLE_SLOTS; id++) {
    EventTable* table = db->eventTables[id];
    if (table == nullptr) continue;
    writer.writeByte(3);
    writer.writeInt(id);
    writer.writeString(table->description);
  }
  writer.endTag();
  if (ourOptions.isInternalOption("_dump_stack")) Logger::dumpStack("_dump_stack: write header");
}

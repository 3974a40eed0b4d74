#include "db/TableTransfer.h"

#include "foundation/Logger.h"

void writeRecordBody(AbstractWriter& writer, const StringRecord& r) { writer.writeString(r.text); }

void writeRecordBody(AbstractWriter& writer, const EventRecord& r) {
  writer.writeInt(r.tableId);
  writer.writeInt(r.eventId);
  int n = r.valueCount();
  writer.writeInt(n);
  if (n > 0) writer.writeInts(r.values->items, n);
}

void writeRecordBody(AbstractWriter& writer, const TelemetryRecord& r) {
  if (r.values.length <= 10) Logger::error("assertion failed", "DB", 861);
  int length = r.values.length;
  int pairs = (length - 12) / 2;
  if (pairs < 0) pairs = 0;
  writer.writeInt(pairs);
  writer.writeInt(r.hasThreadStates ? r.threadStates.length : -1);
  if (length < 12) {
    // Short of the 12 fixed values: the checked reads fail at the first
    // missing one.
    for (int i = 0; i < 12; i++) writer.writeInt(r.values[i]);
  }
  writer.writeInts(r.values.items, 12);
  writer.writeInts(r.values.items + 12, 2 * pairs);
  if (!r.hasThreadStates) return;
  for (int i = 0; i < r.threadStates.length; i++) {
    _ThreadState state = r.threadStates.get(i);
    writer.writeInt(state.trn);
    writer.writeInt(state.frame);
    writer.writeInt(state.state);
    writer.writeLong(state.cpuTimeNs);
  }
}

void checkTransferProgress(Progress* progress) {
  if (progress == nullptr) Logger::error("assertion failed: value is NULL", "DB", 143);
}

void reportTransferProgress(Progress* progress, int from, int to, long k, long n) {
  int p = static_cast<int>(from + static_cast<long>(to - from) * k / n);
  if (p > progress->last) {
    progress->updateProgressImpl(p);
    progress->last = p;
  }
}

#include "db/TableTransfer.h"

#include "foundation/Logger.h"

void writeRecordBody(AbstractWriter& writer, const StringRecord& r) { writer.writeString(r.text); }

void writeRecordBody(AbstractWriter& writer, const EventRecord& r) {
  writer.writeInt(r.tableId);
  writer.writeInt(r.eventId);
  int n = r.valueCount();
  writer.writeInt(n);
  for (int i = 0; i < n; i++) writer.writeInt(r.values->items[i]);
}

void writeRecordBody(AbstractWriter& writer, const TelemetryRecord& r) {
  if (r.values.length <= 10) Logger::error("assertion failed", "DB", 861);
  int length = r.values.length;
  int pairs = (length - 12) / 2;
  if (pairs < 0) pairs = 0;
  writer.writeInt(pairs);
  writer.writeInt(r.hasThreadStates ? r.threadStates.length : -1);
  for (int i = 0; i < 12; i++) writer.writeInt(r.values[i]);
  for (int i = 0; i < 2 * pairs; i++) writer.writeInt(r.values[12 + i]);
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

#include "db/TableTransfer.h"

#include "foundation/Logger.h"

void writeRecordBody(AbstractWriter& writer, const StringRecord& r) { writer.writeString(r.text); }

void writeRecordBody(AbstractWriter& writer, const ThreadRecord& r) {
  writer.writeInt(r.name);
  writer.writeInt(r.groupName);
  writer.writeInt(r.tfiIndex);
  writer.writeInt(r.trn);
  writer.writeLong(r.nativeThreadId);
  writer.writeInt(r.daemon);
  writer.writeLong(r.startUptimeNs);
  writer.writeLong(r.endUptimeNs);
}

void writeRecordBody(AbstractWriter& writer, const MethodRecord& r) {
  writer.writeInt(r.methodName);
  writer.writeInt(r.parameters);
  writer.writeInt(r.className);
  writer.writeInt(r.returnType);
  writer.writeInt(r.sourceName);
  writer.writeInt(r.flags);
}

void writeRecordBody(AbstractWriter& writer, const ThreadFrameRecord& r) {
  writer.writeInt(r.thread);
  writer.writeInt(r.frame);
}

void writeRecordBody(AbstractWriter& writer, const MonitorRecord& r) {
  writer.writeInt(r.trn);
  writer.writeInt(r.frame);
  writer.writeInt(r.ownerTrn);
  writer.writeInt(r.className);
  writer.writeLong(r.waitTimeNs);
  writer.writeLong(r.waitCount);
}

void writeRecordBody(AbstractWriter& writer, const CpuProfilingRecord& r) {
  writer.writeLong(r.timeNs);
  writer.writeLong(r.invocations);
}

void writeRecordBody(AbstractWriter& writer, const InstanceCountRecord& r) {
  writer.writeInt(r.className);
  writer.writeInt(r.instances);
  writer.writeLong(r.size);
}

void writeRecordBody(AbstractWriter& writer, const FrameRecord& r) {
  writer.writeInt(r.parent);
  writer.writeInt(r.codePoint);
  writer.writeInt(r.firstChild);
  writer.writeInt(r.nextSibling);
}

void writeRecordBody(AbstractWriter&, const TableGenerationRecord&) {}

void writeRecordBody(AbstractWriter& writer, const SnapshotRecord& r) {
  writer.writeInt(r.path);
  writer.writeLong(r.flags);
}

void writeRecordBody(AbstractWriter& writer, const AllocInfoRecord& r) {
  writer.writeLong(r.objectCount);
  writer.writeLong(r.totalSize);
  writer.writeLong(r.accumulatedAgeMs);
}

void writeRecordBody(AbstractWriter& writer, const GenerationRecord& r) {
  writer.writeInt(r.description);
  writer.writeLong(r.startUptimeMs);
}

void writeRecordBody(AbstractWriter& writer, const PropertyRecord& r) {
  writer.writeInt(r.name);
  writer.writeInt(r.value);
}

void writeRecordBody(AbstractWriter& writer, const ExceptionRecord& r) {
  writer.writeInt(r.trn);
  writer.writeInt(r.throwFrame);
  writer.writeInt(r.catchFrame);
  writer.writeInt(r.className);
  writer.writeLong(r.count);
}

void writeRecordBody(AbstractWriter& writer, const EventRecord& r) {
  writer.writeInt(r.tableId);
  writer.writeInt(r.eventId);
  int n = r.valueCount();
  writer.writeInt(n);
  for (int i = 0; i < n; i++) writer.writeInt(r.values->items[i]);
}

void writeRecordBody(AbstractWriter& writer, const CodePointRecord& r) {
  writer.writeInt(r.method);
  writer.writeInt(r.line);
}

void writeRecordBody(AbstractWriter& writer, const CallCountRecord& r) { writer.writeLong(r.count - r.base); }

void writeRecordBody(AbstractWriter& writer, const AllocPointRecord& r) {
  writer.writeInt(r.codePoint);
  writer.writeInt(r.className);
}

void writeRecordBody(AbstractWriter& writer, const AllocObjectCountRecord& r) { writer.writeLong(r.count - r.base); }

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

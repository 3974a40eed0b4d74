#include "foundation/SnapshotWriter.h"

SnapshotWriter::SnapshotWriter(int descriptor, int order)
    : AbstractWriter(BUFFER_SIZE, order, true),
      openRecordTag(-1),
      openRecordLengthOffset(-1),
      filePosition(0),
      fd(descriptor) {}

SnapshotWriter::~SnapshotWriter() { flush(); }

void SnapshotWriter::flush() {
  if (used <= 0) return;
  int error = writeFully(fd, buffer, used);
  if (error != 0) recordWriteError(&errorText, error);
  // The bytes count as written either way: the position stays where the
  // next flush's bytes are meant to land.
  if (filePosition != -1) filePosition += used;
  used = 0;
}

#include "foundation/SnapshotWriter.h"

#include <errno.h>
#include <unistd.h>

#include <new>

#include "foundation/Logger.h"

SnapshotWriter::SnapshotWriter(int descriptor, int order)
    : AbstractWriter(BUFFER_SIZE, order, true),
      openRecordTag(-1),
      openRecordLengthOffset(-1),
      filePosition(0),
      objectCountOffset(-1),
      fd(descriptor),
      first(buffer),
      madeCount(0),
      background(nullptr),
      backgroundFailed(false) {}

SnapshotWriter::~SnapshotWriter() {
  flush();
  delete background;
  // The buffer in use is the base class's to free.
  if (first != buffer) delete[] first;
  for (int i = 0; i < madeCount; i++) {
    if (made[i] != buffer) delete[] made[i];
  }
}

void SnapshotWriter::drain() {
  if (background != nullptr) background->waitIdle(&errorText);
}

unsigned char* SnapshotWriter::freeBuffer() {
  if (first != buffer && !background->holds(first)) return first;
  for (int i = 0; i < madeCount; i++) {
    if (made[i] != buffer && !background->holds(made[i])) return made[i];
  }
  return nullptr;
}

void SnapshotWriter::flushFull() {
  if (used <= 0) return;
  // A failed background write becomes the writer's own failure here, so a
  // long write learns of it one buffer later, not at its end.
  if (background != nullptr && background->failed()) drain();
  if (failed()) {
    dropBuffer();
    return;
  }
  if (background == nullptr && !backgroundFailed) {
    // Only output beyond one buffer gets here: small files never start a
    // thread.
    background = BackgroundWriter::start(MADE_BUFFERS);
    backgroundFailed = background == nullptr;
  }
  if (background == nullptr) {
    flush();
    return;
  }
  // Up to two full buffers wait or are being written while a third fills,
  // so the thread goes from one write to the next without sleeping when
  // the file system is the slower side.
  unsigned char* next = freeBuffer();
  if (next == nullptr && madeCount < MADE_BUFFERS) {
    // This may run in a heap-walk callback, where nothing may throw.
    next = new (std::nothrow) unsigned char[bufferSize];
    if (next == nullptr) {
      flush();
      return;
    }
    made[madeCount++] = next;
  }
  background->handOn(buffer, used, fd);
  // With every buffer made, handing on waited until one was written.
  if (next == nullptr) next = freeBuffer();
  buffer = next;
  // Counted as written now, as a flush counts them.
  if (filePosition != -1) filePosition += used;
  used = 0;
}

void SnapshotWriter::flush() {
  drain();
  if (used <= 0) return;
  if (!failed()) {
    int error = writeFully(fd, buffer, used);
    if (error != 0) recordWriteError(&errorText, error);
  }
  dropBuffer();
}

void SnapshotWriter::dropBuffer() {
  // The bytes count as written either way: the position stays where the
  // next flush's bytes are meant to land.
  if (filePosition != -1) filePosition += used;
  used = 0;
}

long SnapshotWriter::positionFromDescriptor() {
  drain();
  off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) {
    recordWriteError(&errorText, errno);
    return used;
  }
  filePosition = offset;
  return filePosition + used;
}

void SnapshotWriter::seekTo(long offset) {
  flush();
  if (lseek(fd, offset, SEEK_SET) < 0) recordWriteError(&errorText, errno);
  filePosition = -1;
}

void SnapshotWriter::seekToEnd() {
  flush();
  if (lseek(fd, 0, SEEK_END) < 0) recordWriteError(&errorText, errno);
  filePosition = -1;
}

void SnapshotWriter::beginTagSlow(int tag) {
  if (openRecordTag != -1) Logger::error("assertion failed", "SnapshotWriter", __LINE__);
  openRecordTag = tag;
  writeByte(tag);
  writeInt(0);
  openRecordLengthOffset = currentPosition();
  writeInt(0);
}

void SnapshotWriter::endTagSlow() {
  if (openRecordTag == -1 || openRecordLengthOffset == -1) {
    Logger::error("assertion failed", "SnapshotWriter", __LINE__);
  }
  long end = currentPosition();
  long length = end - openRecordLengthOffset - 4;
  int field = length > 0xFFFFFFFEL ? -1 : static_cast<int>(length);
  if (filePosition != -1 && openRecordLengthOffset >= filePosition) {
    // The length field is still in the buffer: patched there, the file
    // gets the same bytes without two seeks per small record.
    unsigned char* at = buffer + (openRecordLengthOffset - filePosition);
    unsigned int value = static_cast<unsigned int>(field);
    for (int i = 0; i < 4; i++) {
      at[byteOrder == LITTLE_ENDIAN_ORDER ? i : 3 - i] = static_cast<unsigned char>(value >> (8 * i));
    }
  } else {
    seekTo(openRecordLengthOffset);
    writeInt(field);
    seekToEnd();
  }
  openRecordTag = -1;
  openRecordLengthOffset = -1;
}

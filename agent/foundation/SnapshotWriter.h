// The binary writer over a file descriptor the caller owns: big-endian for
// snapshot files, little-endian for the analysis natives' own files. The
// first write error is kept as text for the user to report, and from then on
// nothing more is written: the bytes after a hole are of no use, and on a
// full disk each further write would only fail again.
//
// Output larger than one buffer is written by a thread of the writer's own
// while the next buffer fills, so encoding and the file system's copy run
// side by side. flush() still returns only once every byte is written, so
// callers may use the descriptor and read errorText right after it.
#pragma once

#include "foundation/AbstractWriter.h"
#include "foundation/BackgroundWriter.h"
#include "foundation/XString.h"

class SnapshotWriter : public AbstractWriter {
 public:
  static constexpr int BUFFER_SIZE = 1048576;

  // The snapshot file's tagged records keep these two.
  int openRecordTag;
  long openRecordLengthOffset;
  // File offset of the buffer's first byte; -1 once the user has moved the
  // descriptor itself (then read from the descriptor when next needed).
  long filePosition;
  // Where the header's "oid_count" value string lies; -1 when not written.
  long objectCountOffset;
  int fd;  // never closed here
  XStringImpl<char> errorText;

  SnapshotWriter(int fd, int byteOrder);
  ~SnapshotWriter() override;

  // A write has failed: later bytes are dropped. Seen by flush() at once,
  // and for buffers handed on to the background by the next full buffer.
  bool failed() const { return errorText.length != 0; }

  // Every byte handed on so far is written when this returns.
  void flush() override;
  void flushFull() override;

  // The offset at which the next byte written will land.
  long currentPosition() { return filePosition != -1 ? filePosition + used : positionFromDescriptor(); }
  // Flushes, then moves the descriptor; the buffer position becomes unknown.
  void seekTo(long offset);
  void seekToEnd();

  // A top-level record: byte tag, int time 0, int body length. The length
  // is patched in place when the record ends (0xFFFFFFFF beyond 0xFFFFFFFE).
  // Small records begin and end inside the buffer: inline then.
  void beginTag(int tag) {
    long at = used;
    if (openRecordTag == -1 && filePosition != -1 && at + 9 < bufferSize) {
      // The byte and two ints without a flush, as the flush rule has it.
      openRecordTag = tag;
      buffer[at] = static_cast<unsigned char>(tag);
      __builtin_memset(buffer + at + 1, 0, 8);
      used = at + 9;
      openRecordLengthOffset = filePosition + at + 5;
      return;
    }
    beginTagSlow(tag);
  }
  void endTag() {
    long offset = openRecordLengthOffset;
    long start = filePosition;
    if (openRecordTag != -1 && start != -1 && offset >= start) {
      long length = start + used - offset - 4;
      unsigned int field = orderedInt(length > 0xFFFFFFFEL ? -1 : static_cast<int>(length));
      __builtin_memcpy(buffer + (offset - start), &field, 4);
      openRecordTag = -1;
      openRecordLengthOffset = -1;
      return;
    }
    endTagSlow();
  }

 private:
  long positionFromDescriptor();
  void beginTagSlow(int tag);
  void endTagSlow();
  // Waits until the background write, if any, is done; its failure joins
  // errorText.
  void drain();
  // Counts the used bytes as written and empties the buffer.
  void dropBuffer();

  // A buffer to fill next that no write holds; null when there is none.
  unsigned char* freeBuffer();

  unsigned char* first;  // the buffer the writer started with
  // Buffers made for the background's writes, which queues as many: two
  // waiting while a third fills keep the thread busy, and handing on waits
  // while both are queued.
  static constexpr int MADE_BUFFERS = 2;
  unsigned char* made[MADE_BUFFERS];
  int madeCount;
  BackgroundWriter* background;  // started at the first full buffer; null before
  bool backgroundFailed;         // could not start: write in place from then on
};

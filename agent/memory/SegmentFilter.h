// Rewrites the heap dump segments (0x1C) of a snapshot file in place
// without the object records (instance, object array, primitive array)
// whose dump id a predicate rejects: what follows moves up, each segment's
// length is set again, every other record is kept byte for byte and the
// file is cut to its new end. Reads and writes through two buffers; a
// record larger than them is moved in pieces.
#pragma once

#include "foundation/XString.h"

class SegmentFilter {
 public:
  // `keep(id)` decides on each object record.
  using KeepFunction = bool (*)(int id);

  // The file's top-level records from `firstRecord` (the first segment's
  // tag byte) to its end.
  SegmentFilter(int fd, long firstRecord, KeepFunction keep, int bufferSize = 1 << 20);
  ~SegmentFilter();
  SegmentFilter(const SegmentFilter&) = delete;
  SegmentFilter& operator=(const SegmentFilter&) = delete;

  // Empty, or the failure's text (the file may then be half rewritten).
  XStringImpl<char> run();
  long recordsLeftOut() const { return myLeftOut; }

 private:
  bool fill(long count);
  unsigned long peek(long offset, int width);
  void pass(long count, bool keep);
  void flush();
  void putAt(long position, unsigned int value);
  void filterSegment(long length);
  // Bytes of the sub-record at the read position; -1 for an unknown tag.
  long subRecordLength(int* id);
  long classDumpLength();
  long passTypedEntries(int head, int typeAt);
  long objectInfoLength(long offset);

  int myFd;
  KeepFunction myKeep;
  int myBufferSize;
  unsigned char* myIn;
  long myInStart = 0;  // file offset of myIn[0]
  long myInLength = 0;
  long myInPosition = 0;
  long myFileEnd = 0;
  unsigned char* myOut;
  long myOutLength = 0;
  long myWritePosition = 0;  // where myOut[0] goes
  bool myMoved = false;      // a record went: later bytes move up
  long myLeftOut = 0;
  int myError = 0;
};

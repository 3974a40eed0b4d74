#include "memory/SegmentFilter.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/AbstractWriter.h"
#include "memory/HprofTypes.h"

namespace {

const int SEGMENT_TAG = 0x1C;
const int RECORD_HEADER = 9;
const int CLASS_DUMP = 0x20;
const int INSTANCE_DUMP = 0x21;
const int OBJECT_ARRAY_DUMP = 0x22;
const int PRIMITIVE_ARRAY_DUMP = 0x23;
const int GC_ROOT = 0xFF;
const int GC_ROOT_LENGTH = 25;
const unsigned long UNKNOWN_LENGTH = 0xFFFFFFFFUL;

// Every byte at the position; 0, or the error number.
int writeAt(int fd, const unsigned char* data, long length, long position) {
  for (long done = 0; done < length;) {
    ssize_t n = pwrite(fd, data + done, static_cast<size_t>(length - done), position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += n;
  }
  return 0;
}

}  // namespace

SegmentFilter::SegmentFilter(int fd, long firstRecord, KeepFunction keep, int bufferSize)
    : myFd(fd),
      myKeep(keep),
      myBufferSize(bufferSize),
      myIn(new unsigned char[bufferSize]),
      myInStart(firstRecord),
      myOut(new unsigned char[bufferSize]),
      myWritePosition(firstRecord) {}

SegmentFilter::~SegmentFilter() {
  delete[] myIn;
  delete[] myOut;
}

// At least `count` (at most the buffer's size) unread bytes in myIn.
bool SegmentFilter::fill(long count) {
  if (myInLength - myInPosition >= count) return true;
  std::memmove(myIn, myIn + myInPosition, static_cast<size_t>(myInLength - myInPosition));
  myInStart += myInPosition;
  myInLength -= myInPosition;
  myInPosition = 0;
  while (myInLength < count && myError == 0) {
    long at = myInStart + myInLength;
    if (at >= myFileEnd) return false;
    long want = myBufferSize - myInLength;
    if (want > myFileEnd - at) want = myFileEnd - at;
    ssize_t got = pread(myFd, myIn + myInLength, static_cast<size_t>(want), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) myError = got < 0 ? errno : EIO;
    if (got > 0) myInLength += got;
  }
  return myError == 0;
}

// Big-endian, at `offset` past the read position (already filled).
unsigned long SegmentFilter::peek(long offset, int width) {
  unsigned long value = 0;
  for (int i = 0; i < width; i++) value = (value << 8) | myIn[myInPosition + offset + i];
  return value;
}

// Until a record has gone, kept bytes are where they belong already.
void SegmentFilter::pass(long count, bool keep) {
  if (!keep) myMoved = true;
  while (count > 0 && myError == 0) {
    if (myInPosition == myInLength && !fill(1)) {
      if (myError == 0) myError = EIO;
      return;
    }
    long chunk = myInLength - myInPosition < count ? myInLength - myInPosition : count;
    if (keep && !myMoved) {
      myWritePosition += chunk;
    } else if (keep) {
      for (long done = 0; done < chunk;) {
        if (myOutLength == myBufferSize) flush();
        long piece = myBufferSize - myOutLength < chunk - done ? myBufferSize - myOutLength : chunk - done;
        std::memcpy(myOut + myOutLength, myIn + myInPosition + done, static_cast<size_t>(piece));
        myOutLength += piece;
        done += piece;
      }
    }
    myInPosition += chunk;
    count -= chunk;
  }
}

void SegmentFilter::flush() {
  if (myOutLength > 0 && myError == 0) myError = writeAt(myFd, myOut, myOutLength, myWritePosition);
  myWritePosition += myOutLength;
  myOutLength = 0;
}

// A length field already passed on: in the file, in the buffer, or split
// between them when a flush fell inside it (the buffer's part is written
// later, and must be the new one).
void SegmentFilter::putAt(long position, unsigned int value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  long flushed = myWritePosition - position;
  flushed = flushed < 0 ? 0 : flushed > 4 ? 4 : flushed;
  if (flushed > 0 && myError == 0) myError = writeAt(myFd, bytes, flushed, position);
  std::memcpy(myOut + (position + flushed - myWritePosition), bytes + flushed, static_cast<size_t>(4 - flushed));
}

long SegmentFilter::objectInfoLength(long offset) {
  int flags = static_cast<int>(peek(offset, 1));
  return 1 + ((flags & 0x08) != 0 ? 8 : 4) + 4 + ((flags & 0x01) != 0 ? 4 : 0) + ((flags & 0x02) != 0 ? 16 : 0);
}

// Passes on a count (two bytes) and that many entries of `head` bytes
// whose basic type is at `typeAt`, each followed by a value of that type.
// Their length, -1 when the file ends first.
long SegmentFilter::passTypedEntries(int head, int typeAt) {
  if (!fill(2)) return -1;
  long count = static_cast<long>(peek(0, 2));
  long total = 2;
  pass(2, true);
  for (long i = 0; i < count; i++) {
    if (!fill(head)) return -1;
    long entry = head + hprofWidth(static_cast<int>(peek(typeAt, 1)));
    pass(entry, true);
    total += entry;
  }
  return total;
}

// Passes a class dump on, piece by piece: its fields may outgrow the
// buffers. Returns its length.
long SegmentFilter::classDumpLength() {
  const long longestInfo = 1 + 8 + 4 + 4 + 16;
  if (!fill(1 + longestInfo)) return -1;
  long head = 1 + objectInfoLength(1) + 8 * 4 + 4;
  pass(head, true);
  // The constant pool (index, type), the statics (name, type), both with
  // values.
  long constants = passTypedEntries(3, 2);
  long statics = constants < 0 ? -1 : passTypedEntries(5, 4);
  if (statics < 0 || !fill(2)) return -1;
  long instances = static_cast<long>(peek(0, 2));
  pass(2 + instances * 9, true);
  return head + constants + statics + 2 + instances * 9;
}

// Passes one sub-record on, or drops it; its length, -1 for a tag that no
// sub-record has.
long SegmentFilter::subRecordLength(int* id) {
  *id = 0;
  int tag = static_cast<int>(peek(0, 1));
  if (tag == GC_ROOT) {
    pass(GC_ROOT_LENGTH, true);
    return GC_ROOT_LENGTH;
  }
  if (tag == CLASS_DUMP) return classDumpLength();
  if (tag != INSTANCE_DUMP && tag != OBJECT_ARRAY_DUMP && tag != PRIMITIVE_ARRAY_DUMP) return -1;
  if (!fill(2)) return -1;
  long info = objectInfoLength(1);
  long head = 1 + info + 4 + 4 + 4 + (tag == PRIMITIVE_ARRAY_DUMP ? 1 : 4);
  if (!fill(head)) return -1;
  // After the id and the stack trace serial: an instance's class and size,
  // an array's length and class or element type.
  *id = static_cast<int>(peek(1 + info, 4));
  long body;
  if (tag == INSTANCE_DUMP) {
    body = static_cast<long>(peek(1 + info + 12, 4));
  } else if (tag == OBJECT_ARRAY_DUMP) {
    body = 4 * static_cast<long>(peek(1 + info + 8, 4));
  } else {
    body = static_cast<long>(peek(1 + info + 8, 4)) * hprofWidth(static_cast<int>(peek(1 + info + 12, 1)));
  }
  bool keep = myKeep(*id);
  if (!keep) myLeftOut++;
  pass(head + body, keep);
  return head + body;
}

void SegmentFilter::filterSegment(long length) {
  bool unknown = static_cast<unsigned long>(length) == UNKNOWN_LENGTH;
  long left = length;
  while ((unknown || left > 0) && myError == 0 && fill(1)) {
    int id = 0;
    int tag = static_cast<int>(peek(0, 1));
    bool subRecord = tag == GC_ROOT || (tag >= CLASS_DUMP && tag <= PRIMITIVE_ARRAY_DUMP);
    if (!subRecord && unknown) return;
    long passed = subRecord ? subRecordLength(&id) : -1;
    if (passed < 0) {
      if (myError == 0) myError = EIO;
      return;
    }
    left -= passed;
  }
}

XStringImpl<char> SegmentFilter::run() {
  struct stat info;
  if (fstat(myFd, &info) != 0) myError = errno;
  myFileEnd = myError == 0 ? info.st_size : 0;
  while (myError == 0 && myInStart + myInPosition < myFileEnd) {
    if (!fill(RECORD_HEADER)) {
      if (myError == 0) myError = EIO;
      break;
    }
    int tag = static_cast<int>(peek(0, 1));
    unsigned long length = peek(5, 4);
    if (tag != SEGMENT_TAG) {
      pass(RECORD_HEADER + static_cast<long>(length), true);
      continue;
    }
    long lengthAt = myWritePosition + myOutLength + 5;
    pass(RECORD_HEADER, true);
    long bodyStart = myWritePosition + myOutLength;
    filterSegment(static_cast<long>(length));
    long written = myWritePosition + myOutLength - bodyStart;
    if (myMoved && static_cast<unsigned long>(written) != length) {
      putAt(lengthAt, written > 0xFFFFFFFEL ? 0xFFFFFFFFU : static_cast<unsigned int>(written));
    }
  }
  flush();
  if (myError == 0 && myMoved && ftruncate(myFd, myWritePosition) != 0) myError = errno;
  XStringImpl<char> text;
  if (myError != 0) recordWriteError(&text, myError);
  return text;
}

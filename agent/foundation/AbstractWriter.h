// The agent's buffered writer of binary records: fixed-width numbers in a
// byte order chosen per writer, object ids of 4 or 8 bytes, length-prefixed
// strings and Java primitive values by type code. Subclasses decide where a
// full buffer goes (a file, or a socket through a spill file).
#pragma once

#include <jni.h>

#include "foundation/XString.h"

class AbstractWriter {
  // Stores of these may land at any byte offset. Unlike byte-wise copies
  // they cannot alias the writer's own fields (long and pointers; long long
  // is a type of its own for aliasing).
  typedef unsigned short UnalignedShort __attribute__((aligned(1)));
  typedef unsigned int UnalignedInt __attribute__((aligned(1)));
  typedef unsigned long long UnalignedLong __attribute__((aligned(1)));

 public:
  static constexpr int LITTLE_ENDIAN_ORDER = 1;
  static constexpr int BIG_ENDIAN_ORDER = 0;

  bool fourByteObjectIds;
  // Sizes are long so that the typed value stores below cannot alias them:
  // the compiler then keeps the position in a register across a run of
  // writes instead of reloading it after every store.
  long bufferSize;  // at least 8: an 8-byte value must fit an empty buffer
  unsigned char* buffer;
  long used;
  int byteOrder;  // LITTLE_ENDIAN_ORDER, anything else big-endian

  AbstractWriter(int bufferSize, int byteOrder, bool fourByteObjectIds);
  // The same over a buffer made by the caller with new[] of at least
  // usableBufferSize(bufferSize) bytes; the writer owns it from then on.
  AbstractWriter(int bufferSize, int byteOrder, bool fourByteObjectIds, unsigned char* ownBuffer);
  static int usableBufferSize(int size) { return size < 8 ? 8 : size; }
  AbstractWriter(const AbstractWriter&) = delete;
  AbstractWriter& operator=(const AbstractWriter&) = delete;

  // Moves the used bytes to the destination and sets used to 0.
  virtual void flush() = 0;
  // The same when the buffer is full in the middle of writing: a writer may
  // hand the bytes on without waiting for them to land.
  virtual void flushFull() { flush(); }
  virtual ~AbstractWriter();

  // The value writers store in place while the buffer has room and take the
  // out-of-line path (flush, then store) only at its edge. The conditions
  // are the flush rule's, so the flushes fall where single writes put them.
  void writeByte(int value) {
    long at = used;
    if (at < bufferSize) {
      buffer[at] = static_cast<unsigned char>(value);
      used = at + 1;
      return;
    }
    // The slow path answers the new position, so a run of writes keeps it
    // in a register across the call's join instead of reloading it.
    used = writeByteSlow(value);
  }
  void writeShort(int value) {
    long at = used;
    if (at + 2 < bufferSize) {
      unsigned short v = static_cast<unsigned short>(value);
      unsigned short swapped = __builtin_bswap16(v);
      v = byteOrder == LITTLE_ENDIAN_ORDER ? v : swapped;
      *reinterpret_cast<UnalignedShort*>(buffer + at) = v;
      used = at + 2;
      return;
    }
    used = writeShortSlow(value);
  }
  void writeInt(int value) {
    long at = used;
    if (at + 4 < bufferSize) {
      unsigned int v = static_cast<unsigned int>(value);
      unsigned int swapped = __builtin_bswap32(v);
      v = byteOrder == LITTLE_ENDIAN_ORDER ? v : swapped;
      *reinterpret_cast<UnalignedInt*>(buffer + at) = v;
      used = at + 4;
      return;
    }
    used = writeIntSlow(value);
  }
  void writeLong(long value) {
    long at = used;
    if (at + 8 < bufferSize) {
      unsigned long long v = static_cast<unsigned long long>(value);
      unsigned long long swapped = __builtin_bswap64(v);
      v = byteOrder == LITTLE_ENDIAN_ORDER ? v : swapped;
      *reinterpret_cast<UnalignedLong*>(buffer + at) = v;
      used = at + 8;
      return;
    }
    used = writeLongSlow(value);
  }
  void writeFloat(float value) {
    int bits;
    __builtin_memcpy(&bits, &value, sizeof(bits));
    writeInt(bits);
  }
  void writeDouble(double value) {
    long bits;
    __builtin_memcpy(&bits, &value, sizeof(bits));
    writeLong(bits);
  }
  void writeOID(long id) {
    if (fourByteObjectIds) {
      writeInt(static_cast<int>(id));
    } else {
      writeLong(id);
    }
  }
  // Null writes the length -1 and nothing else.
  void writeString(const char* text);
  void writeString(const XStringImpl<char>& text);
  // By Java type code: 'B' 'Z' one byte, 'C' 'S' two, 'F' 'I' four, 'D' 'J' eight.
  void writePrimitive(long value, int type);
  // `count` elements of the type's width read from `data`.
  void writePrimitives(const void* data, int type, int count);
  // The same bytes and flushes as `count` writeInt or writeByte calls, copied
  // and converted a run at a time.
  void writeInts(const int* values, int count) { writeElements(values, 4, count); }
  void writeBytes(const void* data, int count) { writeElements(data, 1, count); }

  // The stream offset of the next byte, for writers that can overwrite bytes
  // already written (patchInt); -1 for the others.
  virtual long streamPosition() { return -1; }
  // Overwrites the 4 bytes at a stream offset streamPosition gave earlier
  // with the value in the writer's byte order.
  virtual void patchInt(long position, int value);

 protected:
  // The value in the writer's byte order, as the file holds it.
  unsigned int orderedInt(int value) const {
    unsigned int v = static_cast<unsigned int>(value);
    return byteOrder == LITTLE_ENDIAN_ORDER ? v : __builtin_bswap32(v);
  }

 private:
  // Makes room for `size` bytes of one value; `line` names the check.
  void reserve(int size, int line);
  // Each answers the position after the value.
  long writeByteSlow(int value);
  long writeShortSlow(int value);
  long writeIntSlow(int value);
  long writeLongSlow(long value);
  void store(unsigned long value, int size);
  // `count` elements of `width` bytes (1, 2, 4 or 8) in host order.
  void writeElements(const void* data, int width, int count);
};

// Width of a Java primitive type code in bytes; -1 for any other code.
int getPrimitiveSize(int type);

// The jvalue read as the type and widened to 64 bits ('Z': 1 only for 1).
long jvalueAsLong(int type, jvalue value);

// Writes every byte, continuing after short writes and interrupted calls and
// waiting when a non-blocking descriptor is full. 0, or the error number.
int writeFully(int fd, const unsigned char* data, long length);

// Keeps the first failure's text: the English text, the C library's, or
// "Write error".
void recordWriteError(XStringImpl<char>* errorText, int error);

// The agent's buffered writer of binary records: fixed-width numbers in a
// byte order chosen per writer, object ids of 4 or 8 bytes, length-prefixed
// strings and Java primitive values by type code. Subclasses decide where a
// full buffer goes (a file, or a socket through a spill file).
#pragma once

#include <jni.h>

#include "foundation/XString.h"

class AbstractWriter {
 public:
  static constexpr int LITTLE_ENDIAN_ORDER = 1;
  static constexpr int BIG_ENDIAN_ORDER = 0;

  bool fourByteObjectIds;
  int bufferSize;  // at least 8: an 8-byte value must fit an empty buffer
  unsigned char* buffer;
  int used;
  int byteOrder;  // LITTLE_ENDIAN_ORDER, anything else big-endian

  AbstractWriter(int bufferSize, int byteOrder, bool fourByteObjectIds);
  AbstractWriter(const AbstractWriter&) = delete;
  AbstractWriter& operator=(const AbstractWriter&) = delete;

  // Moves the used bytes to the destination and sets used to 0.
  virtual void flush() = 0;
  virtual ~AbstractWriter();

  void writeByte(int value) {
    if (used < bufferSize) {
      buffer[used++] = static_cast<unsigned char>(value);
      return;
    }
    writeByteSlow(value);
  }
  void writeShort(int value);
  void writeInt(int value) {
    // Inline while the buffer has room: snapshot bodies are mostly ints.
    if (used + 4 < bufferSize) {
      unsigned int v = static_cast<unsigned int>(value);
      if (byteOrder != LITTLE_ENDIAN_ORDER) v = __builtin_bswap32(v);
      __builtin_memcpy(buffer + used, &v, 4);
      used += 4;
      return;
    }
    writeIntSlow(value);
  }
  void writeLong(long value);
  void writeFloat(float value);
  void writeDouble(double value);
  void writeOID(long id);
  // Null writes the length -1 and nothing else.
  void writeString(const char* text);
  void writeString(const XStringImpl<char>& text);
  // By Java type code: 'B' 'Z' one byte, 'C' 'S' two, 'F' 'I' four, 'D' 'J' eight.
  void writePrimitive(long value, int type);
  // `count` elements of the type's width read from `data`.
  void writePrimitives(const void* data, int type, int count);

 private:
  // Makes room for `size` bytes of one value; `line` names the check.
  void reserve(int size, int line);
  void writeIntSlow(int value);
  void writeByteSlow(int value);
  void store(unsigned long value, int size);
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

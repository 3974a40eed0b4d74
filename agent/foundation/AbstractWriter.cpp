#include "foundation/AbstractWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/ErrorMessages.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"

namespace {

// Failure reports name the writer module the snapshot code knows them by.
const char* const SOURCE = "SnapshotWriter";

}  // namespace

AbstractWriter::AbstractWriter(int size, int order, bool fourByteIds)
    : fourByteObjectIds(fourByteIds),
      bufferSize(size < 8 ? 8 : size),
      buffer(new unsigned char[bufferSize]),
      used(0),
      byteOrder(order) {}

AbstractWriter::~AbstractWriter() { delete[] buffer; }

void AbstractWriter::reserve(int size, int line) {
  bool full = size > 1 ? used + size >= bufferSize : used == bufferSize;
  if (full) {
    flush();
    if (used != 0) Logger::error("assertion failed", SOURCE, line);
  }
}

void AbstractWriter::store(unsigned long value, int size) {
  unsigned char* target = buffer + used;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stores assume a little-endian host");
  // The common widths in one store each: snapshot files are written an int
  // at a time.
  if (size == 4) {
    unsigned int v = static_cast<unsigned int>(value);
    if (byteOrder != LITTLE_ENDIAN_ORDER) v = __builtin_bswap32(v);
    std::memcpy(target, &v, 4);
    used += 4;
    return;
  }
  if (size == 8) {
    if (byteOrder != LITTLE_ENDIAN_ORDER) value = __builtin_bswap64(value);
    std::memcpy(target, &value, 8);
    used += 8;
    return;
  }
  if (byteOrder == LITTLE_ENDIAN_ORDER) {
    for (int i = 0; i < size; i++) target[i] = static_cast<unsigned char>(value >> (8 * i));
  } else {
    for (int i = 0; i < size; i++) target[i] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
  }
  used += size;
}

void AbstractWriter::writeByteSlow(int value) {
  reserve(1, 86);
  buffer[used++] = static_cast<unsigned char>(value);
}

void AbstractWriter::writeShort(int value) {
  reserve(2, 94);
  store(static_cast<unsigned int>(value), 2);
}

void AbstractWriter::writeIntSlow(int value) {
  reserve(4, 30);
  store(static_cast<unsigned int>(value), 4);
}

void AbstractWriter::writeLong(long value) {
  reserve(8, 56);
  store(static_cast<unsigned long>(value), 8);
}

void AbstractWriter::writeFloat(float value) {
  int bits;
  std::memcpy(&bits, &value, sizeof(bits));
  writeInt(bits);
}

void AbstractWriter::writeDouble(double value) {
  long bits;
  std::memcpy(&bits, &value, sizeof(bits));
  writeLong(bits);
}

void AbstractWriter::writeOID(long id) {
  if (fourByteObjectIds) {
    writeInt(static_cast<int>(id));
  } else {
    writeLong(id);
  }
}

void AbstractWriter::writeString(const char* text) {
  if (text == nullptr) {
    writeInt(-1);
    return;
  }
  int length = static_cast<int>(std::strlen(text));
  writeInt(length);
  for (int i = 0; i < length; i++) writeByte(text[i]);
}

void AbstractWriter::writeString(const XStringImpl<char>& text) {
  writeInt(text.length);
  for (int i = 0; i < text.length; i++) writeByte(text.text[i]);
}

void AbstractWriter::writePrimitive(long value, int type) {
  switch (type) {
    case 'B':
    case 'Z':
      writeByte(static_cast<int>(value));
      return;
    case 'C':
    case 'S':
      writeShort(static_cast<int>(value));
      return;
    case 'F':
    case 'I':
      writeInt(static_cast<int>(value));
      return;
    case 'D':
    case 'J':
      writeLong(value);
      return;
    default: {
      XStringImpl<char> message("unexpected signature: ");
      message.appendLong(type);
      Logger::error(message, SOURCE, 290);
    }
  }
}

void AbstractWriter::writePrimitives(const void* data, int type, int count) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  int width = getPrimitiveSize(type);
  if (width < 0) {
    XStringImpl<char> message("unexpected signature: ");
    message.appendLong(type);
    Logger::error(message, SOURCE, 258);
  }
  for (int i = 0; i < count; i++) {
    const unsigned char* element = bytes + static_cast<long>(i) * width;
    switch (type) {
      case 'B':
      case 'Z':
        writeByte(*element);
        break;
      case 'C': {
        unsigned short v;
        std::memcpy(&v, element, sizeof(v));
        writeShort(v);
        break;
      }
      case 'S': {
        short v;
        std::memcpy(&v, element, sizeof(v));
        writeShort(v);
        break;
      }
      case 'I': {
        int v;
        std::memcpy(&v, element, sizeof(v));
        writeInt(v);
        break;
      }
      case 'J': {
        long v;
        std::memcpy(&v, element, sizeof(v));
        writeLong(v);
        break;
      }
      case 'F': {
        float v;
        std::memcpy(&v, element, sizeof(v));
        writeFloat(v);
        break;
      }
      case 'D': {
        double v;
        std::memcpy(&v, element, sizeof(v));
        writeDouble(v);
        break;
      }
    }
  }
}

int getPrimitiveSize(int type) {
  switch (type) {
    case 'B':
    case 'Z':
      return 1;
    case 'C':
    case 'S':
      return 2;
    case 'I':
    case 'F':
      return 4;
    case 'J':
    case 'D':
      return 8;
    default:
      return -1;
  }
}

long jvalueAsLong(int type, jvalue value) {
  switch (type) {
    case 'B':
      return value.b;
    case 'C':
      return value.c;
    case 'S':
      return value.s;
    case 'I':
      return value.i;
    case 'F': {
      int bits;
      std::memcpy(&bits, &value.f, sizeof(bits));
      return bits;
    }
    case 'J':
      return value.j;
    case 'D': {
      long bits;
      std::memcpy(&bits, &value.d, sizeof(bits));
      return bits;
    }
    case 'Z':
      return value.z == 1 ? 1 : 0;
    default:
      return 0;
  }
}

int writeFully(int fd, const unsigned char* data, long length) {
  long done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry;
      entry.fd = fd;
      entry.events = POLLOUT;
      entry.revents = 0;
      poll(&entry, 1, -1);
      continue;
    }
    // A write that moves nothing without an error would loop for ever.
    return n < 0 ? errno : EIO;
  }
  return 0;
}

void recordWriteError(XStringImpl<char>* errorText, int error) {
  if (errorText->length != 0) return;
  XStringImpl<char> text = getEnglishErrorMessage(error);
  if (text.length == 0) text = x_strerror(error);
  if (text.length == 0) text = "Write error";
  *errorText = text;
}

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
    : AbstractWriter(size, order, fourByteIds, new unsigned char[usableBufferSize(size)]) {}

AbstractWriter::AbstractWriter(int size, int order, bool fourByteIds, unsigned char* ownBuffer)
    : fourByteObjectIds(fourByteIds),
      bufferSize(usableBufferSize(size)),
      buffer(ownBuffer),
      used(0),
      byteOrder(order) {}

AbstractWriter::~AbstractWriter() { delete[] buffer; }

void AbstractWriter::reserve(int size, int line) {
  bool full = size > 1 ? used + size >= bufferSize : used == bufferSize;
  if (full) {
    flushFull();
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

long AbstractWriter::writeByteSlow(int value) {
  reserve(1, 86);
  buffer[used++] = static_cast<unsigned char>(value);
  return used;
}

long AbstractWriter::writeShortSlow(int value) {
  reserve(2, 94);
  store(static_cast<unsigned int>(value), 2);
  return used;
}

long AbstractWriter::writeIntSlow(int value) {
  reserve(4, 30);
  store(static_cast<unsigned int>(value), 4);
  return used;
}

long AbstractWriter::writeLongSlow(long value) {
  reserve(8, 56);
  store(static_cast<unsigned long>(value), 8);
  return used;
}

void AbstractWriter::patchInt(long, int) { Logger::error("assertion failed", SOURCE, __LINE__); }

void AbstractWriter::writeString(const char* text) {
  if (text == nullptr) {
    writeInt(-1);
    return;
  }
  int length = static_cast<int>(std::strlen(text));
  writeInt(length);
  writeBytes(text, length);
}

void AbstractWriter::writeString(const XStringImpl<char>& text) {
  writeInt(text.length);
  writeBytes(text.text, text.length);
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
  int width = getPrimitiveSize(type);
  if (width < 0) {
    XStringImpl<char> message("unexpected signature: ");
    message.appendLong(type);
    Logger::error(message, SOURCE, 258);
  }
  // Every type's value operation writes the element's bits unchanged in the
  // writer's order ('C' and 'S' alike, floats by their bit pattern).
  writeElements(data, width, count);
}

namespace {

template <class T, T (*SWAP)(T)>
void copyElements(unsigned char* target, const unsigned char* source, int count, bool swap) {
  if (!swap) {
    std::memcpy(target, source, static_cast<size_t>(count) * sizeof(T));
    return;
  }
  for (int i = 0; i < count; i++) {
    T v;
    std::memcpy(&v, source + static_cast<long>(i) * sizeof(T), sizeof(T));
    v = SWAP(v);
    std::memcpy(target + static_cast<long>(i) * sizeof(T), &v, sizeof(T));
  }
}

unsigned short swap16(unsigned short v) { return __builtin_bswap16(v); }
unsigned int swap32(unsigned int v) { return __builtin_bswap32(v); }
unsigned long swap64(unsigned long v) { return __builtin_bswap64(v); }

}  // namespace

void AbstractWriter::writeElements(const void* data, int width, int count) {
  const unsigned char* source = static_cast<const unsigned char*>(data);
  const bool swap = byteOrder != LITTLE_ENDIAN_ORDER;
  while (count > 0) {
    // Elements that fit before the flush rule asks for a flush: a single
    // byte may take the last byte of the buffer, a wider value may not.
    long room = width == 1 ? bufferSize - used : (bufferSize - 1 - used) / width;
    if (room <= 0) {
      // At the edge: one element through its value operation, which
      // flushes (and checks the flush) first.
      unsigned long v = 0;
      std::memcpy(&v, source, static_cast<size_t>(width));
      switch (width) {
        case 1:
          writeByteSlow(static_cast<int>(v));
          break;
        case 2:
          writeShortSlow(static_cast<int>(v));
          break;
        case 4:
          writeIntSlow(static_cast<int>(v));
          break;
        default:
          writeLongSlow(static_cast<long>(v));
          break;
      }
      source += width;
      count--;
      continue;
    }
    int n = static_cast<int>(room < count ? room : count);
    unsigned char* target = buffer + used;
    switch (width) {
      case 1:
        std::memcpy(target, source, static_cast<size_t>(n));
        break;
      case 2:
        copyElements<unsigned short, swap16>(target, source, n, swap);
        break;
      case 4:
        copyElements<unsigned int, swap32>(target, source, n, swap);
        break;
      default:
        copyElements<unsigned long, swap64>(target, source, n, swap);
        break;
    }
    used += n * width;
    source += static_cast<long>(n) * width;
    count -= n;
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

// Big-endian byte reader; see DataInput.h.
#include "foundation/DataInput.h"

#include <cstring>

#include "foundation/Logger.h"

DataInput::DataInput(const XVector<unsigned char, 10>& data) : myData(&data), myPosition(0) {}

int DataInput::readUnsignedShort() {
  int high = readUnsignedByte();
  return high * 256 + readUnsignedByte();
}

int DataInput::readInt() {
  unsigned int value = 0;
  for (int i = 0; i < 4; i++) value = (value << 8) | static_cast<unsigned int>(readUnsignedByte());
  return static_cast<int>(value);
}

long DataInput::readLong() {
  long high = readInt();
  unsigned int low = static_cast<unsigned int>(readInt());
  return static_cast<long>((static_cast<unsigned long>(high) << 32) | low);
}

void DataInput::readFully(unsigned char* buffer, int count) {
  if (buffer == nullptr) Logger::error("assertion failed: value is NULL", "DataInput", 38);
  if (count < 0) Logger::error("assertion failed", "DataInput", 39);
  if (count <= myData->length - myPosition) {
    if (count > 0) std::memcpy(buffer, myData->items + myPosition, static_cast<size_t>(count));
    myPosition += count;
    return;
  }
  // Fails at the end of the data, as the byte-wise read does.
  for (int i = 0; i < count; i++) buffer[i] = static_cast<unsigned char>(readUnsignedByte());
}

XStringImpl<char> DataInput::readString(int length) {
  if (length < 0) Logger::error("assertion failed", "DataInput", 46);
  // A length beyond the data (a damaged or hostile file) fails as the
  // byte-wise read would, at the end of the data, before anything is
  // allocated for it.
  if (length > myData->length - myPosition) {
    myPosition = myData->length;
    (void)readUnsignedByte();
  }
  const char* start = reinterpret_cast<const char*>(myData->items + myPosition);
  const void* nul = std::memchr(start, 0, static_cast<size_t>(length));
  int textLength = nul == nullptr ? length : static_cast<int>(static_cast<const char*>(nul) - start);
  myPosition += length;
  return XStringImpl<char>(start, textLength);
}

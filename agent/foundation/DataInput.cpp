// Big-endian byte reader; see DataInput.h.
#include "foundation/DataInput.h"

#include "foundation/Logger.h"

DataInput::DataInput(const XVector<unsigned char, 10>& data) : myData(&data), myPosition(0) {}

int DataInput::readUnsignedByte() {
  int value = (*myData)[myPosition];
  myPosition++;
  return value;
}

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
  // Owned by a vector, so a failing read cannot leak it.
  XVector<unsigned char, 10> buffer(length + 1);
  readFully(buffer.items, length);
  buffer.items[length] = 0;
  return XStringImpl<char>(reinterpret_cast<const char*>(buffer.items));
}

// Big-endian byte writer; see DataOutput.h.
#include "foundation/DataOutput.h"

#include "foundation/Logger.h"

DataOutput::DataOutput(XVector<unsigned char, 10>& data) : myData(&data) {}

void DataOutput::writeLong(long value) {
  writeInt(static_cast<int>(value >> 32));
  writeInt(static_cast<int>(value));
}

void DataOutput::write(const unsigned char* data, int count) {
  if (data == nullptr) Logger::error("assertion failed: value is NULL", "DataOutput", 50);
  if (count < 0) Logger::error("assertion failed", "DataOutput", 51);
  myData->pushAll(data, count);
}

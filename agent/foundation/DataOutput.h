// Appends the big-endian layout of Java class files to a byte vector that
// outlives the writer. Values wider than their field are cut to their low
// bits; writing never seeks.
#pragma once

#include "foundation/XVector.h"

class DataOutput {
 public:
  explicit DataOutput(XVector<unsigned char, 10>& data);

  // Inline: a class file is written byte by byte through it.
  void writeUnsignedByte(int value) { myData->push(static_cast<unsigned char>(value & 0xff)); }
  void writeUnsignedShort(int value) {
    writeUnsignedByte(value >> 8);
    writeUnsignedByte(value);
  }
  void writeInt(int value) {
    writeUnsignedShort(value >> 16);
    writeUnsignedShort(value);
  }
  void writeLong(long value);
  void write(const unsigned char* data, int count);

 private:
  XVector<unsigned char, 10>* myData;
};

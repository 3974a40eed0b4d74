// Reads the big-endian layout of Java class files (1, 2, 4 and 8 byte
// values, byte runs, strings of known length) from a byte vector that
// outlives the reader. Reading past the end fails the vector's index check.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

class DataInput {
 public:
  explicit DataInput(const XVector<unsigned char, 10>& data);

  // Inline: the class-file parser reads every byte through it.
  int readUnsignedByte() {
    int value = (*myData)[myPosition];
    myPosition++;
    return value;
  }
  int readUnsignedShort();
  int readInt();
  long readLong();
  void readFully(unsigned char* buffer, int count);
  // The text ends at the first NUL among the bytes read; all `length`
  // bytes are consumed.
  XStringImpl<char> readString(int length);

  int getPosition() const { return myPosition; }

 private:
  const XVector<unsigned char, 10>* myData;
  int myPosition;
};

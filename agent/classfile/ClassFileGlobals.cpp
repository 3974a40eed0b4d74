// The subsystem's globals, made when the library is loaded, and the byte
// readers of the code editors.
#include "classfile/Check.h"
#include "classfile/ClassFile.h"

XStringImpl<char> ourNativeMethodPrefix("$$KPX$$");
XStringSet ourClassesWithLargeMethods(10);
XStringSet ourNamesOfClassesWithWrappedNatives(10);

int readInt4(const char* data, int pos) {
  CF_CHECK_NOT_NULL(data, "ClassFile");
  CF_CHECK(pos >= 0, "ClassFile");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data) + pos;
  unsigned int value = (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
                       (static_cast<unsigned int>(bytes[2]) << 8) | bytes[3];
  return static_cast<int>(value);
}

int readByte(const char* data, int pos) {
  CF_CHECK_NOT_NULL(data, "ClassFile");
  CF_CHECK(pos >= 0, "ClassFile");
  return static_cast<unsigned char>(data[pos]);
}

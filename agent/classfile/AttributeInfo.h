// The base of every attribute of a class, field, method or Code attribute:
// the name index and body length of the header. Subclasses write the body;
// those that change it keep the length current.
#pragma once

#include "foundation/DataOutput.h"

class AttributeInfo {
 public:
  int attributeNameIndex;
  int attributeLength;

  AttributeInfo(int nameIndex, int length);
  // Writes the body only.
  virtual void writeTo(DataOutput& out) = 0;
  virtual ~AttributeInfo() = default;

  AttributeInfo(const AttributeInfo&) = delete;
  AttributeInfo& operator=(const AttributeInfo&) = delete;

  // u2 name index, u4 length, then the body.
  void write(DataOutput& out);

  int getAttributeNameIndex() const { return attributeNameIndex; }
  int getAttributeLength() const { return attributeLength; }
  void setAttributeLength(int length);
};

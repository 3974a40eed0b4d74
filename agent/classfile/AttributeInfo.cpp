// Attribute header; see AttributeInfo.h.
#include "classfile/AttributeInfo.h"

#include "classfile/Check.h"

AttributeInfo::AttributeInfo(int nameIndex, int length) : attributeNameIndex(nameIndex), attributeLength(length) {
  CF_CHECK(nameIndex > 0, "AttributeInfo");
  CF_CHECK(length >= 0, "AttributeInfo");
}

void AttributeInfo::write(DataOutput& out) {
  out.writeUnsignedShort(attributeNameIndex);
  out.writeInt(attributeLength);
  writeTo(out);
}

void AttributeInfo::setAttributeLength(int length) {
  CF_CHECK(length >= 0, "AttributeInfo");
  attributeLength = length;
}

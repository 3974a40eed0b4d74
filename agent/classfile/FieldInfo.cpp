// Fields; see FieldInfo.h.
#include "classfile/FieldInfo.h"

#include "classfile/AttributeInfoReader.h"
#include "classfile/Check.h"

static const char* const SOURCE = "FieldInfo";

FieldInfo::FieldInfo(DataInput& in, ConstantPool& pool) {
  accessFlags = in.readUnsignedShort();
  nameIndex = in.readUnsignedShort();
  descriptorIndex = in.readUnsignedShort();
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
  try {
    int count = in.readUnsignedShort();
    for (int i = 0; i < count; i++) attributes.push(AttributeInfoReader::create(in, pool));
  } catch (...) {
    deleteOwned(attributes);
    throw;
  }
}

FieldInfo::FieldInfo(int accessFlags, int nameIndex, int descriptorIndex)
    : nameIndex(nameIndex), descriptorIndex(descriptorIndex), accessFlags(accessFlags) {
  CF_CHECK(accessFlags >= 0, SOURCE);
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
}

FieldInfo::~FieldInfo() { deleteOwned(attributes); }

void FieldInfo::writeTo(DataOutput& out) {
  out.writeUnsignedShort(accessFlags);
  out.writeUnsignedShort(nameIndex);
  out.writeUnsignedShort(descriptorIndex);
  out.writeUnsignedShort(attributes.length);
  for (int i = 0; i < attributes.length; i++) attributes.items[i]->write(out);
}

bool FieldInfo::equals(int index) const {
  CF_CHECK(index > 0, SOURCE);
  return nameIndex == index;
}

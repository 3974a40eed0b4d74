// One field of a class: flags, name and descriptor indexes, attributes.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/XVector.h"

class FieldInfo {
 public:
  int nameIndex;
  int descriptorIndex;
  XVector<AttributeInfo*, 10> attributes;
  int accessFlags;

  FieldInfo(DataInput& in, ConstantPool& pool);
  FieldInfo(int accessFlags, int nameIndex, int descriptorIndex);
  ~FieldInfo();

  FieldInfo(const FieldInfo&) = delete;
  FieldInfo& operator=(const FieldInfo&) = delete;

  void writeTo(DataOutput& out);
  bool equals(int nameIndex) const;
};

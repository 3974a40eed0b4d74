// Makes one attribute from the bytes: the attribute's name (a Utf8 entry of
// the pool) picks the class that reads it; every name the model does not
// interpret gives a raw attribute. A modelled body that does not use up
// exactly its declared length is refused (ClassFormatMismatch).
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "foundation/DataInput.h"

class AttributeInfoReader {
 public:
  // Never null.
  static AttributeInfo* create(DataInput& in, ConstantPool& pool);
};

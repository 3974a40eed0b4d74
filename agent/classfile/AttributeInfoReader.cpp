// The attribute factory; see AttributeInfoReader.h.
#include "classfile/AttributeInfoReader.h"

#include "classfile/Check.h"
#include "classfile/CodeAttribute.h"
#include "classfile/LineNumberTableAttribute.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/RawAttributes.h"
#include "classfile/SimpleAttributes.h"

static AttributeInfo* readModelled(const ConstantUtf8Info* name, DataInput& in, ConstantPool& pool, int nameIndex,
                                   int length) {
  if (name->equals(CodeAttribute::NAME)) return new CodeAttribute(in, pool, nameIndex, length);
  if (name->equals(ConstantValueAttribute::NAME)) return new ConstantValueAttribute(in, nameIndex, length);
  if (name->equals(DeprecatedAttribute::NAME)) return new DeprecatedAttribute(nameIndex, length);
  if (name->equals(ExceptionsAttribute::NAME)) return new ExceptionsAttribute(in, nameIndex, length);
  if (name->equals(InnerClassesAttribute::NAME)) return new InnerClassesAttribute(in, nameIndex, length);
  if (name->equals(LineNumberTableAttribute::NAME)) return new LineNumberTableAttribute(in, nameIndex, length);
  if (name->equals(LocalVariableTableAttribute::NAME)) return new LocalVariableTableAttribute(in, nameIndex, length);
  if (name->equals(SourceFileAttribute::NAME)) return new SourceFileAttribute(in, nameIndex, length);
  if (name->equals(SyntheticAttribute::NAME)) return new SyntheticAttribute(nameIndex, length);
  if (name->equals(LocalVariableTypeTableAttribute::NAME)) {
    return new LocalVariableTypeTableAttribute(in, nameIndex, length);
  }
  if (name->equals(StackMapTableAttribute::NAME)) return new StackMapTableAttribute(in, nameIndex, length);
  if (name->equals(AnnotationsAttribute::NAME_RUNTIME_INVISIBLE) || name->equals(AnnotationsAttribute::NAME_RUNTIME_VISIBLE)) {
    return new AnnotationsAttribute(in, nameIndex, length);
  }
  if (name->equals(ParameterAnnotationsAttribute::NAME)) return new ParameterAnnotationsAttribute(in, nameIndex, length);
  return new UnknownAttribute(in, nameIndex, length);
}

AttributeInfo* AttributeInfoReader::create(DataInput& in, ConstantPool& pool) {
  int nameIndex = in.readUnsignedShort();
  int length = in.readInt();
  CF_CHECK(nameIndex > 0, "AttributeInfo");
  CF_CHECK(length >= 0, "AttributeInfo");
  // The name must be text: another kind of entry is never read as one.
  const ConstantUtf8Info* name = poolEntry<ConstantUtf8Info>(pool, nameIndex, "AttributeInfoReader", __LINE__);
  int start = in.getPosition();
  AttributeInfo* attribute = readModelled(name, in, pool, nameIndex, length);
  int used = in.getPosition() - start;
  if (used != length) {
    delete attribute;
    reportLengthMismatch(name->value, length, used);
  }
  return attribute;
}

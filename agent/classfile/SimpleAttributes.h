// The small attributes the model reads field by field: ConstantValue,
// Deprecated, Synthetic, SourceFile, Exceptions and InnerClasses. None of
// them changes its body, so the length read is the length written.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "foundation/DataInput.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ConstantValueAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;
  int constantValueIndex;

  ConstantValueAttribute(DataInput& in, int nameIndex, int length);
  void writeTo(DataOutput& out) override;
};

class DeprecatedAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;
  DeprecatedAttribute(int nameIndex, int length) : AttributeInfo(nameIndex, length) {}
  void writeTo(DataOutput&) override {}
};

class SyntheticAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;
  SyntheticAttribute(int nameIndex, int length) : AttributeInfo(nameIndex, length) {}
  void writeTo(DataOutput&) override {}
};

class SourceFileAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;
  int sourceFileIndex;

  SourceFileAttribute(DataInput& in, int nameIndex, int length);
  void writeTo(DataOutput& out) override;
  const XStringImpl<char>& getSourceName(const ConstantPool& pool) const;
};

class ExceptionsAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;
  // Pool indexes of the declared exceptions' Class entries.
  XVector<int, 10> exceptionIndexes;

  ExceptionsAttribute(DataInput& in, int nameIndex, int length);
  void writeTo(DataOutput& out) override;
  // Appends the internal names of the declared exceptions.
  void fillExceptions(const ConstantPool* pool, XVectorSafe<XStringImpl<char> >* out) const;
};

class InnerClassesAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;
  struct Classes {
    int innerClassInfoIndex;
    int outerClassInfoIndex;
    int innerNameIndex;
    int innerClassAccessFlags;
  };
  XVector<Classes*, 10> classes;

  InnerClassesAttribute(DataInput& in, int nameIndex, int length);
  ~InnerClassesAttribute() override;
  void writeTo(DataOutput& out) override;
  // Appends the dotted names of the classes nested directly in thisClass
  // (or of unknown outer class), not thisClass itself.
  void fillClassNames(const ConstantPool* pool, int thisClass, XVectorSafe<XStringImpl<char> >* out) const;
};

// The two local-variable tables of a Code attribute (names and descriptors,
// names and generic signatures) and their shared record. The tracing
// instrumentation moves and stretches the records in place; counts never
// change, so the length read stays right.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "foundation/DataInput.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class LocalVariable {
 public:
  int startPc;
  int length;
  int nameIndex;
  // A descriptor index, or a signature index in the type table.
  int descriptorIndex;
  int index;

  explicit LocalVariable(DataInput& in);
  LocalVariable(int startPc, int length, int nameIndex, int descriptorIndex, int index);
  void writeTo(DataOutput& out) const;

  int getStartPc() const { return startPc; }
  void setStartPc(int pc);
  int getLength() const { return length; }
  void setLength(int newLength);
  const XStringImpl<char>& getName(const ConstantPool& pool) const;
};

// The table layout both attributes share: u2 count, then the records.
class LocalVariableTableBase : public AttributeInfo {
 public:
  XVector<LocalVariable*, 10> localVariables;

  LocalVariableTableBase(DataInput& in, int nameIndex, int length);
  explicit LocalVariableTableBase(int nameIndex) : AttributeInfo(nameIndex, 2) {}
  ~LocalVariableTableBase() override;
  void writeTo(DataOutput& out) override;

  XVector<LocalVariable*, 10>& getLocalVariables() { return localVariables; }
  const XVector<LocalVariable*, 10>& getLocalVariables() const { return localVariables; }
};

class LocalVariableTableAttribute : public LocalVariableTableBase {
 public:
  static const XStringImpl<char> NAME;
  LocalVariableTableAttribute(DataInput& in, int nameIndex, int length) : LocalVariableTableBase(in, nameIndex, length) {}
  // An empty table: its length is the count alone.
  explicit LocalVariableTableAttribute(int nameIndex) : LocalVariableTableBase(nameIndex) {}
};

class LocalVariableTypeTableAttribute : public LocalVariableTableBase {
 public:
  static const XStringImpl<char> NAME;
  LocalVariableTypeTableAttribute(DataInput& in, int nameIndex, int length)
      : LocalVariableTableBase(in, nameIndex, length) {}
};

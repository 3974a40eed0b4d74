// A method's Code attribute: limits, code bytes, exception table, nested
// attributes and, for class files of version 50 or more, the stack-map
// frames in full form (decoded once after parsing, encoded afresh at every
// write). The attribute length always equals what writeTo emits.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "classfile/StackMapFrame.h"
#include "classfile/VerificationType.h"
#include "foundation/DataInput.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassFile;
class MethodInfo;
class LineNumberTableAttribute;
class LocalVariableTableAttribute;
class LocalVariableTypeTableAttribute;

class CodeAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;

  struct ExceptionTableElement {
    int startPc;
    int endPc;
    int handlerPc;
    // Pool index of the caught class; 0 catches everything.
    int catchType;
  };

  int maxStack;
  int maxLocals;
  int codeLength;
  unsigned char* code;
  ConstantPool& constantPool;
  XVector<AttributeInfo*, 10> attributes;
  XVector<ExceptionTableElement*, 10> exceptionTable;
  // Arguments (as indexes into the initial frame's locals) the body never
  // stores into; filled by the probe instrumentation.
  XVector<int, 10> preservedArgumentIndices;
  // Frame 0 is the initial frame; the rest in ascending offset.
  XVector<StackMapFrame*, 10> frames;
  XVector<VerificationType, 10> addedVariables;
  int stackMapTableNameIndex;
  bool hasStackMaps;
  // The class the frames belong to, set by parseStackMapTable.
  ClassFile* classFile;

  // Reads the body behind the attribute header.
  CodeAttribute(DataInput& in, ConstantPool& pool, int nameIndex, int length);
  // A body holding the single instruction `return`.
  CodeAttribute(ConstantPool& pool, int nameIndex);
  ~CodeAttribute() override;
  void writeTo(DataOutput& out) override;

  int getCodeLength() const { return codeLength; }

  // The first nested attribute with that name, or null.
  AttributeInfo* findAttribute(const XStringImpl<char>& name) const;
  LineNumberTableAttribute* getLineNumberTable() const;
  LocalVariableTableAttribute* getLocalVariableTable() const;
  LocalVariableTypeTableAttribute* getLocalVariableTypeTable() const;
  // Removes and deletes every nested attribute with that name.
  void removeAttributes(const XStringImpl<char>& name);

  // Builds the initial frame and decodes the StackMapTable (version 50 and
  // up), which is then dropped: the frames are its only form.
  void parseStackMapTable(ClassFile* classFile, const MethodInfo* method);
  // Encodes the frames as a nested StackMapTable for the coming write;
  // returns whether it added one.
  bool addStackMapTableAttributeBeforeWrite();

 private:
  void releaseAll();
  bool hasName(const AttributeInfo* attribute, const XStringImpl<char>& name) const;
};

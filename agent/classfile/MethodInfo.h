// One method of a class: flags, name and descriptor indexes, attributes
// (the Code attribute among them), and the queries the instrumenters ask of
// it. It refers to the class's constant pool, which it does not own.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassFile;
class CodeAttribute;
struct CallbackParameter;

class MethodInfo {
 public:
  int accessFlags;
  int nameIndex;
  int descriptorIndex;
  XVector<AttributeInfo*, 10> attributes;
  ConstantPool& constantPool;

  MethodInfo(DataInput& in, ConstantPool& pool);
  // A method without attributes.
  MethodInfo(int accessFlags, int nameIndex, int descriptorIndex, ConstantPool& pool);
  ~MethodInfo();

  MethodInfo(const MethodInfo&) = delete;
  MethodInfo& operator=(const MethodInfo&) = delete;

  // The method_info structure; the Code attribute carries its frames as a
  // freshly encoded StackMapTable.
  void writeTo(DataOutput& out);
  bool equals(int nameIndex, int descriptorIndex) const;

  const XStringImpl<char>& getName() const;
  const XStringImpl<char>& getDescriptor() const;
  int getAccessFlags() const { return accessFlags; }
  bool isStatic() const { return (accessFlags & 0x0008) != 0; }
  bool isPublic() const { return (accessFlags & 0x0001) != 0; }
  bool isPrivate() const { return (accessFlags & 0x0002) != 0; }
  bool isNative() const { return (accessFlags & 0x0100) != 0; }
  bool isSyntheticAndBridge() const { return (accessFlags & 0x1040) == 0x1040; }
  void makeNotNative() { accessFlags &= ~0x0100; }
  // The descriptor ends with ")V".
  bool isVoid() const;
  // The descriptor after its last ')'.
  XStringImpl<char> getReturnType() const;

  // Appends each parameter type of a method descriptor in descriptor form.
  static void getParameterTypesBySignature(const XStringImpl<char>& descriptor, XVectorSafe<XStringImpl<char> >* out);
  void getParameterTypes(XVectorSafe<XStringImpl<char> >* out) const;

  // The first attribute named "Code", or null.
  CodeAttribute* getCodeAttribute() const;
  // Adds an empty Code attribute; the pool must hold the name "Code".
  CodeAttribute* createCodeAttribute();
  // Replaces the attributes by deep copies of source's (same pool).
  void copyAttributesFrom(MethodInfo* source);
  // Appends the internal names of the declared exceptions.
  void fillExceptions(XVectorSafe<XStringImpl<char> >* out) const;
  void parseStackMapTable(ClassFile* classFile);
  // An empty pattern, or the pattern matches the type descriptor of one of
  // the method's visible or invisible annotations.
  bool hasMatchingAnnotation(const XStringImpl<char>& pattern) const;
  // One entry per parameter from the first "RuntimeInvisibleParameter
  // Annotations" attribute; without one, every parameter unannotated.
  void fillCallbackParameters(XVectorSafe<CallbackParameter>* parameters) const;

 private:
  bool hasName(const AttributeInfo* attribute, const XStringImpl<char>& name) const;
};

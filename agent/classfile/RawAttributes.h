// Attributes kept as the bytes read: every attribute the model does not
// interpret, the annotation attributes (read by the probe subsystem) and
// the StackMapTable body before its frames are decoded or after they are
// encoded. Each writes back exactly the bytes it holds.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "foundation/DataInput.h"

class StackMapFrame;
struct CallbackParameter;

// The body bytes, owned.
class RawAttribute : public AttributeInfo {
 public:
  unsigned char* data;

  RawAttribute(DataInput& in, int nameIndex, int length);
  RawAttribute(const unsigned char* bytes, int nameIndex, int length);
  ~RawAttribute() override;
  void writeTo(DataOutput& out) override;
};

class UnknownAttribute : public RawAttribute {
 public:
  UnknownAttribute(DataInput& in, int nameIndex, int length) : RawAttribute(in, nameIndex, length) {}
};

class AnnotationsAttribute : public RawAttribute {
 public:
  static const XStringImpl<char> NAME_RUNTIME_INVISIBLE;
  static const XStringImpl<char> NAME_RUNTIME_VISIBLE;
  AnnotationsAttribute(DataInput& in, int nameIndex, int length) : RawAttribute(in, nameIndex, length) {}

  // Whether the type descriptor of one of the annotations matches the
  // wildcard pattern ('*' spans slashes too).
  bool hasMatchingAnnotation(const XStringImpl<char>& pattern, const ConstantPool* pool) const;
  // The same over the visible and invisible annotation attributes of a
  // class's or method's list; an empty pattern always matches.
  static bool hasMatchingAnnotation(const XStringImpl<char>& pattern, const XVector<AttributeInfo*, 10>* attributes,
                                    const ConstantPool* pool);
  // Reads the probe annotations of a probe class: MethodPattern and
  // RetransformIfInstanceOf append their strings, InstanceOf sets
  // instanceOf (slashed), DiscardThrownException sets *discard. A format
  // violation is an assertion failure.
  void fillMethodPatterns(const ConstantPool& pool, XVectorSafe<XStringImpl<char> >* patterns,
                          XStringImpl<char>& instanceOf, XVectorSafe<XStringImpl<char> >* retransformIfInstanceOf,
                          bool* discard) const;
};

class ParameterAnnotationsAttribute : public RawAttribute {
 public:
  static const XStringImpl<char> NAME;
  ParameterAnnotationsAttribute(DataInput& in, int nameIndex, int length) : RawAttribute(in, nameIndex, length) {}

  // Appends one callback parameter per annotated position, typed from
  // parameterTypes (the callback's parameters in order). More positions
  // than types is an assertion failure.
  void fillCallbackParameters(const ConstantPool& pool, const XVectorSafe<XStringImpl<char> >& parameterTypes,
                              XVectorSafe<CallbackParameter>* parameters) const;
};

class StackMapTableAttribute : public RawAttribute {
 public:
  static const XStringImpl<char> NAME;
  StackMapTableAttribute(DataInput& in, int nameIndex, int length) : RawAttribute(in, nameIndex, length) {}
  StackMapTableAttribute(const unsigned char* bytes, int nameIndex, int length)
      : RawAttribute(bytes, nameIndex, length) {}

  // Decodes the entries into frames behind the initial frame, which must be
  // the only one in the list. The entries must use up the body exactly, and
  // their expanded frames must stay within StackMapFrame::EXPANSION_BUDGET.
  void parse(XVector<StackMapFrame*, 10>& frames, int thisClassIndex);
};

// One verification type of a stack-map frame: the item tag of the class-file
// format and its payload (Class entry index for Object, offset of the `new`
// for Uninitialized, this class's index for UninitializedThis, else -1).
#pragma once

#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassFile;

struct VerificationType {
  enum Tag {
    Top = 0,
    Integer = 1,
    Float = 2,
    Double = 3,
    Long = 4,
    Null = 5,
    UninitializedThis = 6,
    Object = 7,
    Uninitialized = 8,
  };

  int tag;
  int payload;

  VerificationType() : tag(Top), payload(-1) {}
  // Tags 6 to 8 keep the payload (which must be >= 0); the others get -1.
  VerificationType(int tag, int payload);
  // One verification_type_info; UninitializedThis takes thisClassIndex.
  VerificationType(DataInput& in, int thisClassIndex);
  // The type of a value of a field descriptor. An Object type refers to the
  // Class entry of its class; a class the pool does not name yet gets a
  // deferred payload (ClassFile::frameClassPayload), so that the pool grows
  // only when a written frame needs the entry.
  VerificationType(const XStringImpl<char>& descriptor, ClassFile* classFile);

  // u1 tag, then u2 payload for Object and Uninitialized.
  void writeTo(DataOutput& out) const;

  // A class waiting for its Class entry (Object types only).
  static bool isDeferredClass(int payload) { return payload <= -2; }

  bool isWide() const { return tag == Double || tag == Long; }

  // Same tag, and for Object and Uninitialized the same payload.
  static bool isSameType(const VerificationType& a, const VerificationType& b);
  // 0 for equal lists; the length difference when the shorter list is a
  // prefix of the longer (or the difference is beyond 4); 104 otherwise.
  static int compare(const XVector<VerificationType, 10>& a, const XVector<VerificationType, 10>& b);
  // Replaces target's entries by copies of source's.
  static void copyList(XVector<VerificationType, 10>& target, const XVector<VerificationType, 10>& source);
};

// Verification types; see VerificationType.h.
#include "classfile/VerificationType.h"

#include "classfile/Check.h"
#include "classfile/ClassFile.h"

static const char* const SOURCE = "StackMapFrame";

static bool takesPayload(int tag) {
  return tag == VerificationType::UninitializedThis || tag == VerificationType::Object ||
         tag == VerificationType::Uninitialized;
}

VerificationType::VerificationType(int tag, int payload) : tag(tag), payload(-1) {
  if (takesPayload(tag)) {
    CF_CHECK(payload >= 0, SOURCE);
    this->payload = payload;
  }
}

VerificationType::VerificationType(DataInput& in, int thisClassIndex) : tag(in.readUnsignedByte()), payload(-1) {
  CF_CHECK(tag <= Uninitialized, SOURCE);
  if (tag == Object || tag == Uninitialized) {
    payload = in.readUnsignedShort();
  } else if (tag == UninitializedThis) {
    CF_CHECK(thisClassIndex >= 0, SOURCE);
    payload = thisClassIndex;
  }
}

VerificationType::VerificationType(const XStringImpl<char>& descriptor, ClassFile* classFile)
    : tag(Top), payload(-1) {
  CF_CHECK_NOT_NULL(classFile, SOURCE);
  char first = descriptor.charAt(0);
  switch (first) {
    case 'B':
    case 'C':
    case 'I':
    case 'S':
    case 'Z': tag = Integer; return;
    case 'F': tag = Float; return;
    case 'D': tag = Double; return;
    case 'J': tag = Long; return;
    case 'V': tag = Top; return;
    case 'L':
    case '[': {
      XStringImpl<char> name = first == 'L' ? descriptor.substring(1, descriptor.length - 1) : descriptor;
      tag = Object;
      payload = classFile->frameClassPayload(name);
      return;
    }
    default: break;
  }
  XStringImpl<char> message("unexpected java type: ");
  message.appendLong(static_cast<signed char>(first));
  Logger::error(message, SOURCE, __LINE__);
}

void VerificationType::writeTo(DataOutput& out) const {
  // A class still waiting for its pool entry can never be written.
  CF_CHECK(tag > Object || payload >= -1, SOURCE);
  out.writeUnsignedByte(tag);
  if (tag == Object || tag == Uninitialized) out.writeUnsignedShort(payload);
}

bool VerificationType::isSameType(const VerificationType& a, const VerificationType& b) {
  CF_CHECK(a.tag <= Uninitialized && b.tag <= Uninitialized, SOURCE);
  if (a.tag != b.tag) return false;
  if (a.tag == Object || a.tag == Uninitialized) return a.payload == b.payload;
  return true;
}

int VerificationType::compare(const XVector<VerificationType, 10>& a, const XVector<VerificationType, 10>& b) {
  int difference = a.length - b.length;
  if (difference < -4 || difference > 4) return difference;
  int common = difference < 0 ? a.length : b.length;
  for (int i = 0; i < common; i++) {
    if (!isSameType(a.items[i], b.items[i])) return 104;
  }
  return difference;
}

void VerificationType::copyList(XVector<VerificationType, 10>& target, const XVector<VerificationType, 10>& source) {
  target.clear();
  for (int i = 0; i < source.length; i++) target.push(source.items[i]);
}

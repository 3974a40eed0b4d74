// Switch detection; see SwitchDetector.h.
#include "classfile/SwitchDetector.h"

#include "classfile/Check.h"
#include "classfile/OpCodes.h"

bool SwitchDetector::containsSwitch(const char* signedCode, int length) {
  if (length <= 0) return false;
  CF_CHECK_NOT_NULL(signedCode, "SwitchDetector");
  const unsigned char* code = reinterpret_cast<const unsigned char*>(signedCode);
  for (int pos = 0; pos < length; pos += instructionLengthAt(code, length, pos)) {
    if (code[pos] == OP_TABLESWITCH || code[pos] == OP_LOOKUPSWITCH) return true;
  }
  return false;
}

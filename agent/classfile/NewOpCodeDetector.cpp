// Creation-site classification; see NewOpCodeDetector.h.
#include "classfile/NewOpCodeDetector.h"

#include "classfile/Check.h"
#include "classfile/OpCodes.h"

static const char* const SOURCE = "NewOpCodeDetector";

int NewOpCodeDetector::getNewOpCodeType(const char* signedCode, int length) {
  if (length <= 0) return 0;
  CF_CHECK_NOT_NULL(signedCode, SOURCE);
  const unsigned char* code = reinterpret_cast<const unsigned char*>(signedCode);
  bool found = false;
  bool obfuscated = false;
  int pos = 0;
  while (pos < length) {
    int op = code[pos];
    switch (op) {
      case OP_NEW: {
        // The instruction after the new, and for dup and swap the one
        // after that, decide; missing bytes mean the code is cut off.
        if (pos + 3 >= length) failWrongOpCode(op);
        int next = code[pos + 3];
        bool pairs = next == OP_DUP || next == OP_SWAP;
        if (pairs && pos + 4 >= length) failWrongOpCode(op);
        if (next == OP_DUP) {
          if (code[pos + 4] != OP_POP) found = true;
        } else if (next == OP_SWAP) {
          found = true;
          if (code[pos + 4] != OP_IFNE) return 3;
          obfuscated = true;
        } else {
          found = true;
        }
        pos += 3;
        break;
      }
      case OP_NEWARRAY:
      case OP_ANEWARRAY:
      case OP_MULTIANEWARRAY:
        found = true;
        pos += instructionLengthAt(code, length, pos);
        break;
      default:
        pos += instructionLengthAt(code, length, pos);
        break;
    }
  }
  if (obfuscated) return 2;
  return found ? 1 : 0;
}

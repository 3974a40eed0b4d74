// Skip rule and debug messages; see InstrumentationSupport.h.
#include "classfile/InstrumentationSupport.h"

#include "classfile/Check.h"
#include "classfile/CodeAttribute.h"
#include "classfile/MethodInfo.h"
#include "classfile/OpCodes.h"
#include "foundation/Logger.h"
#include "startup/Options.h"

static const char* const SOURCE = "InstrumentationSupport";

static bool instrumentAllMethods() {
  static const bool value = ourOptions.isInternalOption("_instrument_all_methods");
  return value;
}

bool shouldDebugBCI() {
  static const bool value = ourOptions.isDebug("bci");
  return value;
}

void verboseMessage(const XStringImpl<char>& text) {
  if (shouldDebugBCI()) Logger::message(text);
}

// Straight-line opcodes that step by the length table: constants, loads,
// stores, stack and arithmetic but the divisions, conversions, compares,
// returns, field access, arraylength, checkcast and instanceof.
static bool isPlain(int op) {
  return op <= 107 || (op >= 116 && op <= 152) || (op >= 172 && op <= 181) || op == 190 || op == 192 || op == 193;
}

static bool decide(int value, int* reason, bool skip) {
  if (reason != nullptr) *reason = value;
  return skip;
}

bool shouldSkipInstrumentationForTracingAndAllocation(MethodInfo* method, int* reason) {
  CF_CHECK_NOT_NULL(method, SOURCE);
  if (instrumentAllMethods()) return decide(-1, reason, false);
  CodeAttribute* codeAttribute = method->getCodeAttribute();
  int length = codeAttribute == nullptr ? 0 : codeAttribute->getCodeLength();
  if (length > 32) return decide(-2, reason, false);
  const unsigned char* code = length == 0 ? nullptr : codeAttribute->code;
  int pos = 0;
  while (pos < length) {
    int op = code[pos];
    if (op == OP_WIDE) {
      CF_CHECK(pos + 1 < length, SOURCE);
      pos += code[pos + 1] == OP_IINC ? 6 : 4;
    } else if ((op >= OP_IFEQ && op <= OP_GOTO) || op == OP_IFNULL || op == OP_IFNONNULL) {
      CF_CHECK(pos + 1 < length, SOURCE);
      if ((code[pos + 1] & 0x80) != 0) return decide(-3, reason, false);
      pos += 3;
    } else if (op == OP_GOTO_W) {
      CF_CHECK(pos + 4 < length, SOURCE);
      if (readIntAt(code, pos + 1) < 0) return decide(-3, reason, false);
      pos += 5;
    } else if (isPlain(op)) {
      pos += ourOpCodeLength[op];
    } else {
      return decide(op, reason, false);
    }
  }
  return decide(0, reason, true);
}

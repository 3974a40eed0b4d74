// Instruction lengths; see OpCodes.h.
#include "classfile/OpCodes.h"

#include "foundation/Logger.h"

// clang-format off
// Row comments name the row's first opcode.
const int ourOpCodeLength[256] = {
  /*   0 nop             */  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
  /*  16 bipush          */  2,  3,  2,  3,  3,  2,  2,  2,  2,  2,  1,  1,  1,  1,  1,  1,
  /*  32 lload_2         */  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
  /*  48 faload          */  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  1,  1,  1,  1,  1,
  /*  64 lstore_1        */  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
  /*  80 lastore         */  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
  /*  96 iadd            */  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
  /* 112 irem            */  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
  /* 128 ior             */  1,  1,  1,  1,  3,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
  /* 144 d2f             */  1,  1,  1,  1,  1,  1,  1,  1,  1,  3,  3,  3,  3,  3,  3,  3,
  /* 160 if_icmpne       */  3,  3,  3,  3,  3,  3,  3,  3,  3,  2, -1, -1,  1,  1,  1,  1,
  /* 176 areturn         */  1,  1,  3,  3,  3,  3,  3,  3,  3,  5,  5,  3,  2,  3,  1,  1,
  /* 192 checkcast       */  3,  3,  1,  1, -1,  4,  3,  3,  5,  5,  1, -1, -1, -1, -1, -1,
  /* 208 undefined       */ -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  /* 224 undefined       */ -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
  /* 240 undefined       */ -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  1,  1,
};
// clang-format on

void failWrongOpCode(int opcode) {
  XStringImpl<char> text("Wrong instruction opcode found: ");
  text.appendLong(opcode);
  Logger::error(text, "OpCodes", __LINE__);
}

int instructionLengthAt(const unsigned char* code, int length, int pos) {
  int op = code[pos];
  long end;
  if (op == OP_TABLESWITCH || op == OP_LOOKUPSWITCH) {
    long p = switchOperandStart(pos);
    // default and low/high, or default and the pair count.
    if (p + (op == OP_TABLESWITCH ? 12 : 8) > length) failWrongOpCode(op);
    if (op == OP_TABLESWITCH) {
      long low = readIntAt(code, static_cast<int>(p + 4));
      long high = readIntAt(code, static_cast<int>(p + 8));
      end = high < low ? p + 12 : p + 12 + 4 * (high - low + 1);
    } else {
      long pairs = readIntAt(code, static_cast<int>(p + 4));
      end = pairs > 0 ? p + 8 + 8 * pairs : p + 8;
    }
  } else if (op == OP_WIDE) {
    if (pos + 1 >= length) failWrongOpCode(op);
    end = pos + (code[pos + 1] == OP_IINC ? 6 : 4);
  } else {
    if (ourOpCodeLength[op] < 1) failWrongOpCode(op);
    end = pos + ourOpCodeLength[op];
  }
  if (end > length) failWrongOpCode(op);
  return static_cast<int>(end - pos);
}

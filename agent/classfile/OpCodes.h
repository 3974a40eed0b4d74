// Instruction lengths of the JVM's bytecode, and the one bounds-checked step
// over an instruction that the code walkers share. Class bytes reach the
// agent before the verifier has seen them, so every operand a step reads
// is checked against the code's end first.
#pragma once

// Length in bytes by opcode; -1 for tableswitch, lookupswitch, wide and the
// undefined opcodes 203 to 253; 1 for 202, 254 and 255.
extern const int ourOpCodeLength[256];

// Opcodes the editing kit refers to by name.
enum OpCode {
  OP_NOP = 0,
  OP_LDC_W = 19,
  OP_ILOAD = 21,
  OP_ISTORE = 54,
  OP_ASTORE = 58,
  OP_ASTORE_0 = 75,
  OP_POP = 87,
  OP_DUP = 89,
  OP_DUP_X1 = 90,
  OP_DUP_X2 = 91,
  OP_SWAP = 95,
  OP_IINC = 132,
  OP_IFEQ = 153,
  OP_IFNE = 154,
  OP_GOTO = 167,
  OP_JSR = 168,
  OP_TABLESWITCH = 170,
  OP_LOOKUPSWITCH = 171,
  OP_IRETURN = 172,
  OP_RETURN = 177,
  OP_INVOKEVIRTUAL = 182,
  OP_INVOKESPECIAL = 183,
  OP_INVOKESTATIC = 184,
  OP_INVOKEINTERFACE = 185,
  OP_INVOKEDYNAMIC = 186,
  OP_NEW = 187,
  OP_NEWARRAY = 188,
  OP_ANEWARRAY = 189,
  OP_ATHROW = 191,
  OP_WIDE = 196,
  OP_MULTIANEWARRAY = 197,
  OP_IFNULL = 198,
  OP_IFNONNULL = 199,
  OP_GOTO_W = 200,
  OP_JSR_W = 201,
};

// Logs "Wrong instruction opcode found: <opcode>" through Logger::error.
[[noreturn]] void failWrongOpCode(int opcode);

// The first operand position of a switch at pos: pos + 1 rounded up to a
// multiple of 4 from the start of the code.
inline int switchOperandStart(int pos) { return (pos + 4) & ~3; }

// The length of the instruction at pos (0 <= pos < length), switches and
// wide included. An undefined opcode, or an instruction that the code's end
// cuts off, fails as a wrong opcode.
int instructionLengthAt(const unsigned char* code, int length, int pos);

// The big-endian signed 16- and 32-bit values at code[pos].
inline int readShortAt(const unsigned char* code, int pos) {
  return static_cast<short>((code[pos] << 8) | code[pos + 1]);
}
inline int readIntAt(const unsigned char* code, int pos) {
  return static_cast<int>((static_cast<unsigned>(code[pos]) << 24) | (code[pos + 1] << 16) | (code[pos + 2] << 8) |
                          code[pos + 3]);
}

// Classifies a method's object-creating instructions, which decides
// whether and how allocation recording instruments it.
#pragma once

class NewOpCodeDetector {
 public:
  // 0: no creation that counts; 1: creations in the usual patterns; 2: the
  // obfuscated pattern new, swap, ifne; 3: new, swap and anything else.
  // An undefined opcode or an instruction cut off by the code's end fails
  // with "Wrong instruction opcode found: <opcode>".
  static int getNewOpCodeType(const char* code, int length);
};

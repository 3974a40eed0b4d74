// Whether a method body holds a tableswitch or lookupswitch: such a method
// keeps its switch padding only when every insertion is a multiple of 4
// bytes long.
#pragma once

class SwitchDetector {
 public:
  // An undefined opcode, or an instruction cut off by the code's end, fails
  // with "Wrong instruction opcode found: <opcode>".
  static bool containsSwitch(const char* code, int length);
};

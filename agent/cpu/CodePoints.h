// Code points: one int that names a method, or a method and a line.
// Stand-in until the code-point storage lands: the bare and packed forms
// as specified, the table form from a small map without database rows.
#pragma once

class CodePointStorage {
 public:
  static constexpr int MAX_PACKED_METHOD = 0x7FFFF;
  static constexpr int MAX_PACKED_LINE = 2047;

  static int getCodePoint(int method, int line) {
    if (line < 1 && method != 0) return method;
    if (line >= 1 && line <= MAX_PACKED_LINE && method <= MAX_PACKED_METHOD && method >= 0) {
      return static_cast<int>(0xC0000000u | static_cast<unsigned>(line) << 19 | static_cast<unsigned>(method));
    }
    return getCodePointUnpacked(method, line);
  }
  // The table form of the pair, the same for every call. Under ourLock.
  static int getCodePointUnpacked(int method, int line);
};

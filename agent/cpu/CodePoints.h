// Code points: one int that names a method, or a method and a line. Small
// methods and lines pack into the int itself; everything else gets a row of
// the "code_point" table, so one (method, line) pair keeps one code point
// for the whole run. The value 0 names no position (root, free entry).
#pragma once

#include "foundation/XMap.h"

class CodePointStorage {
 public:
  static constexpr int MAX_PACKED_METHOD = 0x7FFFF;
  static constexpr int MAX_PACKED_LINE = 2047;

  // Bare (line < 1, method != 0) and packed forms need no lock; the table
  // form takes the caller's ourLock.
  static int getCodePoint(int method, int line) {
    if (line < 1 && method != 0) return method;
    if (line >= 1 && line <= MAX_PACKED_LINE && method <= MAX_PACKED_METHOD && method >= 0) {
      return static_cast<int>(0xC0000000u | static_cast<unsigned>(line) << 19 | static_cast<unsigned>(method));
    }
    return getCodePointUnpacked(method, line);
  }
  // The table form of the pair, its row made once. Under ourLock.
  static int getCodePointUnpacked(int method, int line);

  static bool isTableForm(int codePoint) { return codePoint < 0 && (codePoint & 0x40000000) == 0; }
  // The method of a code point; the table form reads its row (under ourLock).
  static int getMethod(int codePoint);
  // 0 for the bare form.
  static int getLine(int codePoint);
  // Forgets the rows of a database that is gone. Under ourLock.
  static void forgetTableForms();

  // Key of a (method, line) pair in 64 bits: line << 32 | method.
  static long key(int method, int line) {
    return static_cast<long>(static_cast<unsigned long>(static_cast<unsigned>(line)) << 32 |
                             static_cast<unsigned>(method));
  }
};

// (method, line) key -> table-form code point; cleared only with its database.
extern XMap<long, int>* ourMethodAndLine2CodePoint;

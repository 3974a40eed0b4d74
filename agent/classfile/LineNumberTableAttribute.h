// A Code attribute's line-number table: (code offset, source line) pairs in
// the order stored, moved by the code editors when code is inserted or
// relocated. An entry at offset 0 stays there, so code put in front of the
// first instruction belongs to the method's first line.
#pragma once

#include "classfile/AttributeInfo.h"
#include "foundation/DataInput.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class LineNumberTableAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;
  struct LineNumber {
    int startPc;
    int lineNumber;
  };
  XVector<LineNumber*, 10> lineNumbers;

  LineNumberTableAttribute(DataInput& in, int nameIndex, int length);
  ~LineNumberTableAttribute() override;
  void writeTo(DataOutput& out) override;

  // Every entry after offset 0 moves to newOffsets[startPc].
  void shiftLineNumbers(const int* newOffsets);
  // Every entry after offset 0 moves by delta (>= 0).
  void shiftLineNumbers(int delta);
  // The line of the last entry, in table order, that starts at or before
  // pc before one starts after it; 0 when none does.
  int getLineNumber(int pc) const;
};

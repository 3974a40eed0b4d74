// The branch operands of one method's code, recorded while walking it, so
// that they can be relocated once code has been inserted (updateAllOffsets).
#pragma once

#include "foundation/XVector.h"

class OffsetTable {
 public:
  struct Element {
    // The branching instruction's position.
    int instructionIndex;
    // The position of one of its offset operands.
    int offsetIndex;
    // A 2-byte operand rather than a 4-byte one.
    bool isShort;
  };

  OffsetTable() {}
  ~OffsetTable();
  OffsetTable(const OffsetTable&) = delete;
  OffsetTable& operator=(const OffsetTable&) = delete;

  void addOffsetToTable(int instructionIndex, int offsetIndex, bool isShort);
  int size() const { return elements.length; }
  int getInstructionIndex(int i) const { return element(i)->instructionIndex; }
  int getOffsetIndex(int i) const { return element(i)->offsetIndex; }
  bool isShort(int i) const { return element(i)->isShort; }

 private:
  XVector<Element*, 10> elements;
  const Element* element(int i) const;
};

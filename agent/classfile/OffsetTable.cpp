// Branch operand positions; see OffsetTable.h.
#include "classfile/OffsetTable.h"

#include "classfile/Check.h"

static const char* const SOURCE = "OffsetTable";

OffsetTable::~OffsetTable() { deleteOwned(elements); }

void OffsetTable::addOffsetToTable(int instructionIndex, int offsetIndex, bool isShort) {
  CF_CHECK(instructionIndex >= 0, SOURCE);
  CF_CHECK(offsetIndex > 0, SOURCE);
  elements.push(new Element{instructionIndex, offsetIndex, isShort});
}

const OffsetTable::Element* OffsetTable::element(int i) const {
  CF_CHECK(i >= 0 && i < elements.length, SOURCE);
  return elements.items[i];
}

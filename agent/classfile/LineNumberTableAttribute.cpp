// Line-number tables; see LineNumberTableAttribute.h.
#include "classfile/LineNumberTableAttribute.h"

#include "classfile/Check.h"

static const char* const SOURCE = "LineNumberTableAttribute";

const XStringImpl<char> LineNumberTableAttribute::NAME("LineNumberTable");

LineNumberTableAttribute::LineNumberTableAttribute(DataInput& in, int nameIndex, int length)
    : AttributeInfo(nameIndex, length) {
  try {
    int count = in.readUnsignedShort();
    for (int i = 0; i < count; i++) {
      LineNumber entry;
      entry.startPc = in.readUnsignedShort();
      entry.lineNumber = in.readUnsignedShort();
      lineNumbers.push(new LineNumber(entry));
    }
  } catch (...) {
    deleteOwned(lineNumbers);
    throw;
  }
}

LineNumberTableAttribute::~LineNumberTableAttribute() { deleteOwned(lineNumbers); }

void LineNumberTableAttribute::writeTo(DataOutput& out) {
  out.writeUnsignedShort(lineNumbers.length);
  for (int i = 0; i < lineNumbers.length; i++) {
    out.writeUnsignedShort(lineNumbers.items[i]->startPc);
    out.writeUnsignedShort(lineNumbers.items[i]->lineNumber);
  }
}

void LineNumberTableAttribute::shiftLineNumbers(const int* newOffsets) {
  CF_CHECK_NOT_NULL(newOffsets, SOURCE);
  for (int i = 0; i < lineNumbers.length; i++) {
    LineNumber* entry = lineNumbers.items[i];
    if (entry->startPc > 0) entry->startPc = newOffsets[entry->startPc];
  }
}

void LineNumberTableAttribute::shiftLineNumbers(int delta) {
  CF_CHECK(delta >= 0, SOURCE);
  for (int i = 0; i < lineNumbers.length; i++) {
    LineNumber* entry = lineNumbers.items[i];
    if (entry->startPc > 0) entry->startPc += delta;
  }
}

int LineNumberTableAttribute::getLineNumber(int pc) const {
  CF_CHECK(pc >= 0, SOURCE);
  int line = 0;
  for (int i = 0; i < lineNumbers.length && lineNumbers.items[i]->startPc <= pc; i++) {
    line = lineNumbers.items[i]->lineNumber;
  }
  return line;
}

// Moving what refers to code offsets after code was inserted into a method:
// branch operands through an offset map, and local-variable ranges. The
// map holds, for every old offset, the new offset of the byte there. Every
// offset read from the class is checked against the code length before it
// indexes the code or the map; a bad one is an assertion failure.
#pragma once

#include "classfile/LocalVariableTables.h"
#include "classfile/OffsetTable.h"
#include "foundation/XVector.h"

// Rewrites every branch operand of the old code (codeLength bytes) in place
// so that it spans the same instructions after relocation through map.
// False when a 16-bit operand no longer fits; the entries before it are
// already rewritten.
bool updateAllOffsets(const OffsetTable& table, char* code, const int* map, int codeLength);

// After an insertion of delta bytes at offset 0: ranges starting at 0 grow
// over the inserted code, the others move.
void patchLocalVariables1(const XVector<LocalVariable*, 10>& vars, int delta);
// Through an offset map; a range ending at the old code's end ends at the
// new one's.
void patchLocalVariables2(const XVector<LocalVariable*, 10>& vars, const int* map, int oldLength, int newLength);

// Branch and local-variable relocation; see CodeRelocation.h.
#include "classfile/CodeRelocation.h"

#include "classfile/Check.h"
#include "classfile/OpCodes.h"

static const char* const SOURCE = "CodeRelocation";

bool updateAllOffsets(const OffsetTable& table, char* signedCode, const int* map, int codeLength) {
  CF_CHECK_NOT_NULL(signedCode, SOURCE);
  CF_CHECK_NOT_NULL(map, SOURCE);
  unsigned char* code = reinterpret_cast<unsigned char*>(signedCode);
  for (int i = 0; i < table.size(); i++) {
    int instruction = table.getInstructionIndex(i);
    int operand = table.getOffsetIndex(i);
    bool isShort = table.isShort(i);
    CF_CHECK(instruction < codeLength, SOURCE);
    CF_CHECK(operand <= codeLength - (isShort ? 2 : 4), SOURCE);
    long target = static_cast<long>(instruction) + (isShort ? readShortAt(code, operand) : readIntAt(code, operand));
    CF_CHECK(target >= 0 && target < codeLength, SOURCE);
    int old = static_cast<int>(target - instruction);
    int relocated = map[target] - map[instruction];
    if (relocated == old) continue;
    if (isShort) {
      if (relocated < -32768 || relocated > 32767) return false;
      code[operand] = static_cast<unsigned char>(relocated >> 8);
      code[operand + 1] = static_cast<unsigned char>(relocated);
    } else {
      code[operand] = static_cast<unsigned char>(relocated >> 24);
      code[operand + 1] = static_cast<unsigned char>(relocated >> 16);
      code[operand + 2] = static_cast<unsigned char>(relocated >> 8);
      code[operand + 3] = static_cast<unsigned char>(relocated);
    }
  }
  return true;
}

void patchLocalVariables1(const XVector<LocalVariable*, 10>& vars, int delta) {
  for (int i = 0; i < vars.length; i++) {
    LocalVariable* var = vars.items[i];
    CF_CHECK_NOT_NULL(var, SOURCE);
    if (var->getStartPc() == 0) {
      var->setLength(var->getLength() + delta);
    } else {
      var->setStartPc(var->getStartPc() + delta);
    }
  }
}

void patchLocalVariables2(const XVector<LocalVariable*, 10>& vars, const int* map, int oldLength, int newLength) {
  CF_CHECK_NOT_NULL(map, SOURCE);
  for (int i = 0; i < vars.length; i++) {
    LocalVariable* var = vars.items[i];
    CF_CHECK_NOT_NULL(var, SOURCE);
    int start = var->getStartPc();
    int end = start + var->getLength();
    CF_CHECK(start < oldLength && end <= oldLength, SOURCE);
    int newEnd = end == oldLength ? newLength : map[end];
    var->setStartPc(map[start]);
    var->setLength(newEnd - map[start]);
  }
}

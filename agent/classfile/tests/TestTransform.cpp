// The test transform; see TestTransform.h.
#include "TestTransform.h"

#include <cstring>

#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/CodeRelocation.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/OffsetTable.h"
#include "classfile/OpCodes.h"
#include "classfile/SwitchDetector.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/KPXRuntimeException.h"

namespace kpxtest {

namespace {

// A load or store of an int local: the short forms for slots 0 to 3, else
// with a u1 index, else wide.
void emitLocal(std::vector<unsigned char>& out, int shortBase, int op, int slot) {
  if (slot <= 3) {
    out.push_back(static_cast<unsigned char>(shortBase + slot));
  } else if (slot <= 255) {
    out.push_back(static_cast<unsigned char>(op));
    out.push_back(static_cast<unsigned char>(slot));
  } else {
    out.push_back(OP_WIDE);
    out.push_back(static_cast<unsigned char>(op));
    out.push_back(static_cast<unsigned char>(slot >> 8));
    out.push_back(static_cast<unsigned char>(slot));
  }
}

void padTo4(std::vector<unsigned char>& out, bool padded) {
  while (padded && out.size() % 4 != 0) out.push_back(OP_NOP);
}

bool isReturn(int op) { return op >= OP_IRETURN && op <= OP_RETURN; }
bool isInvoke(int op) { return op >= OP_INVOKEVIRTUAL && op <= OP_INVOKEDYNAMIC; }

void patchTables(CodeAttribute& code, const int* map, int oldLength, int newLength) {
  if (auto* table = code.getLocalVariableTable()) patchLocalVariables2(table->getLocalVariables(), map, oldLength, newLength);
  if (auto* table = code.getLocalVariableTypeTable()) {
    patchLocalVariables2(table->getLocalVariables(), map, oldLength, newLength);
  }
}

void patchTablesAtZero(CodeAttribute& code, int delta) {
  if (auto* table = code.getLocalVariableTable()) patchLocalVariables1(table->getLocalVariables(), delta);
  if (auto* table = code.getLocalVariableTypeTable()) patchLocalVariables1(table->getLocalVariables(), delta);
}

}  // namespace

bool transformMethod(ClassFile& classFile, MethodInfo& method) {
  CodeAttribute* code = method.getCodeAttribute();
  if (code == nullptr) return false;
  int slot = code->addLocalVariableToTable(VerificationType(VerificationType::Integer, -1), true);
  if (slot < 0) return false;
  const int n = code->getCodeLength();
  std::vector<unsigned char> old(code->code, code->code + n);
  bool padded = SwitchDetector::containsSwitch(reinterpret_cast<const char*>(old.data()), n);

  std::vector<unsigned char> probe;
  emitLocal(probe, OP_ILOAD + 5, OP_ILOAD, slot);
  probe.push_back(OP_POP);
  padTo4(probe, padded);
  std::vector<unsigned char> entry = {3};  // iconst_0
  emitLocal(entry, OP_ISTORE + 5, OP_ISTORE, slot);
  padTo4(entry, padded);
  const int probeLength = static_cast<int>(probe.size());
  const int entryLength = static_cast<int>(entry.size());

  // First pass: branch operands, the instructions that get a probe, and
  // the offset map (an instrumented instruction's new offset is that of
  // its probe).
  OffsetTable branches;
  std::vector<int> points;
  std::vector<int> map(n);
  int inserted = 0;
  for (int pos = 0; pos < n;) {
    int op = old[pos];
    int length = instructionLengthAt(old.data(), n, pos);
    if (op == OP_JSR || op == OP_JSR_W || op == 169 || (op == OP_WIDE && old[pos + 1] == 169)) {
      code->rollbackAddedVariables();
      return false;
    }
    if ((op >= OP_IFEQ && op <= OP_GOTO) || op == OP_IFNULL || op == OP_IFNONNULL) {
      branches.addOffsetToTable(pos, pos + 1, true);
    } else if (op == OP_GOTO_W) {
      branches.addOffsetToTable(pos, pos + 1, false);
    } else if (op == OP_TABLESWITCH || op == OP_LOOKUPSWITCH) {
      int p = switchOperandStart(pos);
      branches.addOffsetToTable(pos, p, false);
      // Jump offsets follow low and high, or each pair's match value.
      int step = op == OP_TABLESWITCH ? 4 : 8;
      for (int at = p + 12; at < pos + length; at += step) branches.addOffsetToTable(pos, at, false);
    }
    // A probed instruction's offset becomes its probe's, so that branches,
    // handlers and frames at it cover the probe; its bytes follow the probe.
    map[pos] = pos + inserted;
    if (isReturn(op) || isInvoke(op)) {
      points.push_back(pos);
      inserted += probeLength;
    }
    for (int k = 1; k < length; k++) map[pos + k] = pos + k + inserted;
    pos += length;
  }
  std::vector<unsigned char> relocated = old;
  bool fits = updateAllOffsets(branches, reinterpret_cast<char*>(relocated.data()), map.data(), n);
  const int m = n + inserted;
  if (!fits || entryLength + m + 1 > 65535) {
    code->rollbackAddedVariables();
    return false;
  }

  std::vector<unsigned char> body(m, OP_NOP);
  for (int pos = 0; pos < n; pos++) body[map[pos]] = relocated[pos];
  for (int pos : points) {
    body[map[pos] + probeLength] = relocated[pos];
    std::memcpy(body.data() + map[pos], probe.data(), probeLength);
  }
  code->setCode(body.data(), m);
  code->shiftExceptionTableAndLineNumbers(map.data(), n);
  patchTables(*code, map.data(), n, m);

  std::vector<unsigned char> withEntry = entry;
  withEntry.insert(withEntry.end(), body.begin(), body.end());
  bool constructor = method.getName() == "<init>";
  if (!constructor) withEntry.push_back(OP_ATHROW);
  code->setCode(withEntry.data(), static_cast<int>(withEntry.size()));
  patchTablesAtZero(*code, entryLength);
  code->shiftExceptionTableAndLineNumbers(entryLength, 0);
  code->incMaxStackCount(1);
  code->applyAddedVariables(entryLength);
  if (!constructor) {
    // Behind the original code: the rethrow stays outside every original
    // range, and its frame claims nothing but the thrown object.
    int handler = entryLength + m;
    code->ensureStackCapacity(1);
    code->addExceptionHandler(0, handler, handler,
                              VerificationType(XStringImpl<char>("Ljava/lang/Throwable;"), &classFile));
  }
  return true;
}

void transformClass(ClassFile& classFile, TransformCounts& counts) {
  counts.classes++;
  XVector<MethodInfo*, 10>& methods = classFile.getMethods();
  for (int i = 0; i < methods.length; i++) {
    CodeAttribute* code = methods.items[i]->getCodeAttribute();
    if (code == nullptr) continue;
    if (code->getCodeLength() == 1 && code->code[0] == OP_RETURN) {
      counts.methodsSkipped++;
      continue;
    }
    if (transformMethod(classFile, *methods.items[i])) {
      counts.methodsChanged++;
    } else {
      counts.methodsRefused++;
    }
  }
}

bool transformClassBytes(const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                         TransformCounts& counts) {
  XVector<unsigned char, 10> bytes(static_cast<int>(in.size()) > 0 ? static_cast<int>(in.size()) : 1);
  for (unsigned char b : in) bytes.push(b);
  try {
    DataInput input(bytes);
    ClassFile classFile(input);
    if (classFile.isBroken()) {
      counts.classesFailed++;
      return false;
    }
    transformClass(classFile, counts);
    XVector<unsigned char, 10> written(static_cast<int>(in.size()) + 1024);
    DataOutput output(written);
    classFile.writeClass(output);
    out.assign(written.items, written.items + written.length);
    return true;
  } catch (const KPXRuntimeException&) {
    counts.classesFailed++;
    return false;
  }
}

}  // namespace kpxtest

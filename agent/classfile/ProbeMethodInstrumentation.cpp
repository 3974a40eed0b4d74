// Rewriting one method for a probe: entry code, a return-side call before
// every return, the catch-all handler, saved parameters and frames; see
// ProbeInstrumentation.h.
#include <cstring>
#include <memory>
#include <vector>

#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/CodeRelocation.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/MethodInfo.h"
#include "classfile/OffsetTable.h"
#include "classfile/OpCodes.h"
#include "classfile/ProbeCallSequences.h"
#include "classfile/ProbeInstrumentation.h"
#include "classfile/SignatureUtil.h"
#include "classfile/SwitchDetector.h"
#include "foundation/Logger.h"
#include "probes/ProbeDescriptor.h"
#include "startup/Options.h"

static const char* const SOURCE = "ProbeMethodInstrumentation";

namespace {

typedef XVector<VerificationType, 10> Types;

XStringImpl<char> methodText(const ClassFile* cls, const MethodInfo* method) {
  XStringImpl<char> text = dottedClassName(cls->getSignature());
  text.appendChar('.');
  text.append(method->getName());
  text.append(SignatureUtil::convertMethodSignatureToParameters(method->getDescriptor()));
  return text;
}

void warnNotInstrumented(const ClassFile* cls, const MethodInfo* method, const ProbeDescriptor* probe,
                         const char* reason) {
  XStringImpl<char> text("warning: ");
  text.append(methodText(cls, method));
  text.append(" not instrumented by probe ");
  text.append(dottedClassName(probe->className));
  text.append(" because ");
  text.append(reason);
  Logger::message(text);
}

bool noSmtRestore() {
  static const bool value = ourOptions.isInternalOption("_no_smt_restore");
  return value;
}

// Kept out of line: inlined into the long rewriter, GCC misjudges the
// vector's growth path (-Warray-bounds).
__attribute__((noinline)) void pushInt(XVector<int, 10>& list, int value) { list.push(value); }

bool contains(const XVector<int, 10>& list, int value) {
  for (int i = 0; i < list.length; i++) {
    if (list.items[i] == value) return true;
  }
  return false;
}

void addOnce(XVector<int, 10>* list, int value) {
  if (!contains(*list, value)) list->push(value);
}

// A parameter counts as written when any of its slots is written.
bool isWritten(const XVector<int, 10>& modified, int slot, const XStringImpl<char>& type) {
  return contains(modified, slot) || (isLongOrDouble(type) && contains(modified, slot + 1));
}

// What a refusal puts back: the maxima, the argument list and every frame,
// which the restoration of wiped arguments may have changed.
class MethodState {
 public:
  explicit MethodState(CodeAttribute* code) : code(code), maxStack(code->maxStack), maxLocals(code->maxLocals) {
    for (int i = 0; i < code->frames.length; i++) {
      locals.push_back(std::make_unique<Types>());
      stack.push_back(std::make_unique<Types>());
      VerificationType::copyList(*locals.back(), code->frames.items[i]->locals);
      VerificationType::copyList(*stack.back(), code->frames.items[i]->stack);
    }
  }

  void restore() {
    code->rollbackAddedVariables();
    code->maxStack = maxStack;
    code->maxLocals = maxLocals;
    code->preservedArgumentIndices.clear();
    if (code->frames.length != static_cast<int>(locals.size())) return;
    for (int i = 0; i < code->frames.length; i++) {
      VerificationType::copyList(code->frames.items[i]->locals, *locals[i]);
      VerificationType::copyList(code->frames.items[i]->stack, *stack[i]);
    }
  }

 private:
  CodeAttribute* code;
  int maxStack;
  int maxLocals;
  std::vector<std::unique_ptr<Types> > locals;
  std::vector<std::unique_ptr<Types> > stack;
};

bool isReturnOpCode(int op) { return op >= OP_IRETURN && op <= OP_RETURN; }

// Records the branch operands of the instruction at pos.
void recordBranches(OffsetTable& table, const unsigned char* code, int pos, int length) {
  int op = code[pos];
  if ((op >= OP_IFEQ && op <= OP_JSR) || op == OP_IFNULL || op == OP_IFNONNULL) {
    table.addOffsetToTable(pos, pos + 1, true);
  } else if (op == OP_GOTO_W || op == OP_JSR_W) {
    table.addOffsetToTable(pos, pos + 1, false);
  } else if (op == OP_TABLESWITCH) {
    int d = switchOperandStart(pos);
    table.addOffsetToTable(pos, d, false);
    for (int at = d + 12; at < pos + length; at += 4) table.addOffsetToTable(pos, at, false);
  } else if (op == OP_LOOKUPSWITCH) {
    int d = switchOperandStart(pos);
    table.addOffsetToTable(pos, d, false);
    for (int at = d + 12; at < pos + length; at += 8) table.addOffsetToTable(pos, at, false);
  }
}

void patchLocalTablesByMap(CodeAttribute* code, const int* map, int oldLength, int newLength) {
  if (LocalVariableTableAttribute* table = code->getLocalVariableTable()) {
    patchLocalVariables2(table->getLocalVariables(), map, oldLength, newLength);
  }
  if (LocalVariableTypeTableAttribute* table = code->getLocalVariableTypeTable()) {
    patchLocalVariables2(table->getLocalVariables(), map, oldLength, newLength);
  }
}

void patchLocalTablesAtZero(CodeAttribute* code, int delta) {
  if (LocalVariableTableAttribute* table = code->getLocalVariableTable()) {
    patchLocalVariables1(table->getLocalVariables(), delta);
  }
  if (LocalVariableTypeTableAttribute* table = code->getLocalVariableTypeTable()) {
    patchLocalVariables1(table->getLocalVariables(), delta);
  }
}

// Class name of the Class entry at index, null for another kind of entry.
const XStringImpl<char>* classNameAt(const ClassFile* cls, int index) {
  const ConstantPool& pool = cls->getConstantPool();
  if (index <= 0 || index >= pool.length || pool.items[index] == nullptr) return nullptr;
  if (pool.items[index]->tag != ConstantClassInfo::TAG) return nullptr;
  return &cls->getConstantClassSignature(index);
}

bool isThisOrSuper(const ClassFile* cls, const XStringImpl<char>* name) {
  if (name == nullptr) return false;
  if (*name == cls->getSignature()) return true;
  const XStringImpl<char>* superName = cls->getSuperClassSignature();
  return superName != nullptr && *name == *superName;
}

// The Methodref at index: its class entry and its name; false for another
// kind of entry.
bool methodRefAt(const ClassFile* cls, int index, int* classIndex, const XStringImpl<char>** name) {
  const ConstantPool& pool = cls->getConstantPool();
  if (index <= 0 || index >= pool.length || pool.items[index] == nullptr) return false;
  if (pool.items[index]->tag != ConstantMethodRefInfo::TAG) return false;
  const ConstantMethodRefInfo* ref = static_cast<const ConstantMethodRefInfo*>(pool.items[index]);
  const ConstantNameAndTypeInfo* nameAndType =
      poolEntry<ConstantNameAndTypeInfo>(pool, ref->nameAndTypeIndex, SOURCE, __LINE__);
  *classIndex = ref->classIndex;
  *name = &poolUtf8(pool, nameAndType->nameIndex, SOURCE, __LINE__);
  return true;
}

// Whether code between the last frame at or before position and position
// stores into a local: a frame made at position from that frame would then
// miss the local.
bool storesSinceLastFrame(const CodeAttribute* code, int position) {
  if (!code->hasStackMaps) return false;
  int from = 0;
  for (int i = 1; i < code->frames.length; i++) {
    int offset = code->frames.items[i]->offset;
    if (offset <= position && offset > from) from = offset;
  }
  for (int pos = from; pos < position;) {
    int op = code->code[pos];
    int size = instructionLengthAt(code->code, code->codeLength, pos);
    if ((op >= 54 && op <= 78) || (op == OP_WIDE && code->code[pos + 1] >= 54 && code->code[pos + 1] <= 58)) return true;
    pos += size;
  }
  return false;
}

}  // namespace

int getConstructorSuperOrThisCallOffset(const ClassFile* cls, const CodeAttribute* code, int* methodRefIndex) {
  CF_CHECK_NOT_NULL(cls, SOURCE);
  CF_CHECK_NOT_NULL(code, SOURCE);
  const unsigned char* bytes = code->code;
  int length = code->codeLength;
  int pending = 0;
  for (int pos = 0; pos < length;) {
    int op = bytes[pos];
    int size = instructionLengthAt(bytes, length, pos);
    if (op == OP_TABLESWITCH || op == OP_LOOKUPSWITCH) return -1;
    if (op == OP_NEW) {
      if (isThisOrSuper(cls, classNameAt(cls, (bytes[pos + 1] << 8) | bytes[pos + 2]))) pending++;
    } else if (op == OP_INVOKESPECIAL || op == OP_INVOKESTATIC) {
      int index = (bytes[pos + 1] << 8) | bytes[pos + 2];
      int classIndex;
      const XStringImpl<char>* name;
      if (methodRefAt(cls, index, &classIndex, &name)) {
        if (op == OP_INVOKESTATIC) {
          if (name->length >= 16 && XStringImpl<char>::endsWith(name->text, "getCallSiteArray")) return -1;
        } else if (*name == "<init>" && isThisOrSuper(cls, classNameAt(cls, classIndex))) {
          if (pending == 0) {
            if (methodRefIndex != nullptr) *methodRefIndex = index;
            return pos + 3;
          }
          pending--;
        }
      }
    }
    pos += size;
  }
  return -1;
}

void fillModifiedVariableIndices(const CodeAttribute* code, XVector<int, 10>* modified) {
  CF_CHECK_NOT_NULL(code, SOURCE);
  CF_CHECK_NOT_NULL(modified, SOURCE);
  const unsigned char* bytes = code->code;
  int length = code->codeLength;
  for (int pos = 0; pos < length;) {
    int op = bytes[pos];
    int size = instructionLengthAt(bytes, length, pos);
    int local = -1;
    bool wide = false;
    if (op >= 54 && op <= 58) {
      local = bytes[pos + 1];
      wide = op == 55 || op == 57;
    } else if (op >= 59 && op <= 78) {
      local = (op - 59) % 4;
      wide = (op >= 63 && op <= 66) || (op >= 71 && op <= 74);
    } else if (op == OP_IINC) {
      local = bytes[pos + 1];
    } else if (op == OP_WIDE) {
      int widened = bytes[pos + 1];
      if ((widened >= 54 && widened <= 58) || widened == OP_IINC) {
        local = (bytes[pos + 2] << 8) | bytes[pos + 3];
        wide = widened == 55 || widened == 57;
      }
    }
    if (local >= 0) {
      addOnce(modified, local);
      // A long or double store overwrites the slot above as well.
      if (wide) addOnce(modified, local + 1);
    }
    pos += size;
  }
}

void fillParamIndices(const ProbeDescriptor* probe, bool isStatic, const XVectorSafe<XStringImpl<char> >* parameterTypes,
                      XVector<int, 10>* modified, XVector<int, 10>* entrySlots, XVector<int, 10>* exitSlots) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  CF_CHECK_NOT_NULL(parameterTypes, SOURCE);
  CF_CHECK_NOT_NULL(modified, SOURCE);
  CF_CHECK_NOT_NULL(entrySlots, SOURCE);
  CF_CHECK_NOT_NULL(exitSlots, SOURCE);
  int slot = isStatic ? 0 : 1;
  for (int i = 0; i < parameterTypes->length; i++) {
    entrySlots->push(slot);
    exitSlots->push(slot);
    slot += isLongOrDouble(parameterTypes->items[i]) ? 2 : 1;
  }
  XVector<int, 10> read;
  const XVectorSafe<CallbackParameter>* lists[] = {probe->onReturnParameters, probe->onExceptionParameters};
  for (const XVectorSafe<CallbackParameter>* list : lists) {
    if (list == nullptr) continue;
    for (int i = 0; i < list->length; i++) {
      const CallbackParameter& parameter = list->items[i];
      if (parameter.kind == CPK_PARAM && parameter.index >= 1 && parameter.index <= parameterTypes->length) {
        addOnce(&read, parameter.index - 1);
      } else if (parameter.kind == CPK_PARAMS) {
        for (int k = 0; k < parameterTypes->length; k++) addOnce(&read, k);
        break;
      }
    }
  }
  for (int i = 0; i < read.length; i++) {
    int k = read.items[i];
    if (isWritten(*modified, (*entrySlots)[k], parameterTypes->items[k])) exitSlots->set(k, -1);
  }
}

void insertSaveOnExitParamsCode(ClassFile* cls, ByteCodeGenerator& entry, CodeAttribute* code,
                                const XVectorSafe<XStringImpl<char> >* parameterTypes,
                                const XVector<int, 10>* entrySlots, XVector<int, 10>* exitSlots) {
  CF_CHECK_NOT_NULL(cls, SOURCE);
  CF_CHECK_NOT_NULL(entrySlots, SOURCE);
  CF_CHECK_NOT_NULL(parameterTypes, SOURCE);
  CF_CHECK_NOT_NULL(exitSlots, SOURCE);
  for (int i = 0; i < parameterTypes->length; i++) {
    if ((*exitSlots)[i] != -1) continue;
    const XStringImpl<char>& type = parameterTypes->items[i];
    int local = code->addLocalVariableToTable(VerificationType(type, cls), true);
    if (local < 0) throw ProbeLocalsExhausted();
    generateVariableLoad(entry, type, (*entrySlots)[i]);
    generateVariableStore(entry, type, local);
    exitSlots->set(i, local);
  }
}

bool instrumentOnReturn(ClassFile* cls, CodeAttribute* code, const XStringImpl<char>& returnType,
                        ByteCodeGenerator& sequence, int reservedLength, int superCallOffset) {
  CF_CHECK_NOT_NULL(cls, SOURCE);
  CF_CHECK_NOT_NULL(code, SOURCE);
  const int oldLength = code->codeLength;
  const int g = sequence.bytes.length;
  std::vector<unsigned char> relocated(code->code, code->code + oldLength);
  std::vector<int> map(oldLength + 1);
  std::vector<int> sites;
  OffsetTable branches;
  for (int pos = 0; pos < oldLength;) {
    int length = instructionLengthAt(relocated.data(), oldLength, pos);
    recordBranches(branches, relocated.data(), pos, length);
    int moved = static_cast<int>(sites.size()) * g;
    map[pos] = pos + moved;
    if (isReturnOpCode(relocated[pos])) {
      sites.push_back(pos);
      moved += g;
    }
    for (int k = 1; k < length; k++) map[pos + k] = pos + k + moved;
    pos += length;
  }
  const int newLength = oldLength + static_cast<int>(sites.size()) * g;
  map[oldLength] = newLength;
  if (sites.empty()) {
    // Nothing moves; the stack reserve is kept all the same.
    code->incMaxStackCount(4);
    return true;
  }
  if (static_cast<long>(newLength) >= 65536L - reservedLength) return false;
  if (!updateAllOffsets(branches, reinterpret_cast<char*>(relocated.data()), map.data(), oldLength)) return false;

  std::vector<unsigned char> body(newLength, OP_NOP);
  for (int pos = 0; pos < oldLength; pos++) body[map[pos]] = relocated[pos];
  for (int site : sites) {
    body[map[site] + g] = relocated[site];
    std::memcpy(body.data() + map[site], sequence.bytes.items, g);
  }
  // The locals a frame inside a protected range must keep: its handler's.
  std::vector<Types*> overrides;
  for (int site : sites) overrides.push_back(code->getKnownTypesForExceptionHandler(code->findHandlerIndexForInstruction(site)));
  VerificationType stackType;
  if (!(returnType == "V")) stackType = VerificationType(returnType, cls);
  try {
    code->setCode(body.data(), newLength);
    code->shiftExceptionTableAndLineNumbers(map.data(), oldLength);
    for (size_t i = 0; i < sites.size(); i++) {
      code->addStackMapFrames(sequence.framePositions, map[sites[i]], stackType, superCallOffset, true, overrides[i]);
    }
  } catch (...) {
    for (Types* types : overrides) delete types;
    throw;
  }
  for (Types* types : overrides) delete types;
  code->incMaxStackCount(4);
  patchLocalTablesByMap(code, map.data(), oldLength, newLength);
  return true;
}

bool instrumentMethodByProbeDescriptor(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe,
                                       int onEnterRef, int returnRef, int exceptionRef, int instanceOfClassIndex,
                                       int uptimeRef, XStringImpl<char>& onEnterReturnType) {
  CF_CHECK_NOT_NULL(method, SOURCE);
  CF_CHECK_NOT_NULL(probe, SOURCE);
  CodeAttribute* code = method->getCodeAttribute();
  CF_CHECK_NOT_NULL(code, SOURCE);
  bool hasSwitch = SwitchDetector::containsSwitch(reinterpret_cast<const char*>(code->code), code->codeLength);
  XStringImpl<char> returnType = method->getReturnType();
  XVectorSafe<XStringImpl<char> > parameterTypes;
  method->getParameterTypes(&parameterTypes);
  bool isConstructor = method->getName() == "<init>";
  bool isStatic = method->isStatic();

  // The handler of a discarding probe returns the callback's result; a void
  // callback has none to give a method that returns a value.
  if (exceptionRef != -1 && probe->discardThrownException && probe->callbackReturnType.length == 0 &&
      !method->isVoid()) {
    warnNotInstrumented(cls, method, probe, "its exception callback returns no value for the method's result");
    return false;
  }

  MethodState state(code);
  int superCallOffset = -1;
  int position = 0;
  if (isConstructor) {
    superCallOffset = getConstructorSuperOrThisCallOffset(cls, code, nullptr);
    if (superCallOffset == -1) {
      XStringImpl<char> text("warning: no 'super' or 'this' call in a constructor: ");
      text.append(dottedClassName(cls->getSignature()));
      text.append(".<init>");
      text.append(SignatureUtil::convertMethodSignatureToParameters(method->getDescriptor()));
      Logger::message(text);
      return false;
    }
    // A handler placed inside an enclosing range would move code that
    // branches, frames and tables still point into.
    if (exceptionRef != -1 && code->getCorrectExceptionHandlerIndex(superCallOffset) < code->codeLength) {
      warnNotInstrumented(cls, method, probe, "its 'super' or 'this' call lies inside an exception range");
      return false;
    }
    if (instanceOfClassIndex != -1 || (onEnterRef != -1 && containsThisCallbackParameter(probe->onEnterParameters)) ||
        (exceptionRef != -1 && containsThisCallbackParameter(probe->onExceptionParameters))) {
      position = superCallOffset;
    }
    // The instance-of test needs a frame behind the super call, built from
    // an earlier frame: locals set in between would be lost.
    if (position > 0 && onEnterRef != -1 && instanceOfClassIndex != -1 && storesSinceLastFrame(code, position)) {
      warnNotInstrumented(cls, method, probe, "locals set before its 'super' or 'this' call would be lost");
      return false;
    }
  }

  try {
    int onEnterResultLocal = -1;
    int startTimeLocal = -1;
    if (probe->onEnterResultUsed && !(onEnterReturnType == "V")) {
      onEnterResultLocal = code->addLocalVariableToTable(VerificationType(onEnterReturnType, cls), true);
      if (onEnterResultLocal < 0) throw ProbeLocalsExhausted();
    }
    if (probe->methodTimeUsed) {
      startTimeLocal = code->addLocalVariableToTable(VerificationType(VerificationType::Long, -1), true);
      if (startTimeLocal < 0) throw ProbeLocalsExhausted();
    }

    XVector<int, 10> modified;
    fillModifiedVariableIndices(code, &modified);
    code->preservedArgumentIndices.clear();
    if (!isStatic) pushInt(code->preservedArgumentIndices, 0);
    {
      int slot = isStatic ? 0 : 1;
      for (int k = 0; k < parameterTypes.length; k++) {
        if (!isWritten(modified, slot, parameterTypes.items[k])) pushInt(code->preservedArgumentIndices, isStatic ? k : k + 1);
        slot += isLongOrDouble(parameterTypes.items[k]) ? 2 : 1;
      }
    }
    if (!noSmtRestore() && code->tryRestoreWipedVariablesInStackMapTable(superCallOffset)) {
      XStringImpl<char> text("smt_restore applied: ");
      text.append(methodText(cls, method));
      Logger::message(text);
    }
    XVector<int, 10> entrySlots;
    XVector<int, 10> exitSlots;
    fillParamIndices(probe, isStatic, &parameterTypes, &modified, &entrySlots, &exitSlots);

    ByteCodeGenerator entry;
    int entryNeed = 0;
    insertSaveOnExitParamsCode(cls, entry, code, &parameterTypes, &entrySlots, &exitSlots);
    if (onEnterRef != -1) {
      if (probe->methodTimeUsed) {
        CF_CHECK(startTimeLocal != -1, SOURCE);
        entry.bytes.push(9);  // lconst_0
        generateVariableStore(entry, XStringImpl<char>("J"), startTimeLocal);
      }
      insertEntryCode(cls, code, entry, probe, onEnterRef, onEnterResultLocal, instanceOfClassIndex, &parameterTypes,
                      &entrySlots, &entryNeed, method, onEnterReturnType);
    }
    if (probe->methodTimeUsed) {
      CF_CHECK(uptimeRef != -1 && startTimeLocal != -1, SOURCE);
      entry.bytes.push(OP_INVOKESTATIC);
      entry.pushShortValue(uptimeRef);
      generateVariableStore(entry, XStringImpl<char>("J"), startTimeLocal);
    }
    while (hasSwitch && entry.bytes.length % 4 != 0) entry.bytes.push(OP_NOP);
    // Saved parameters and the start time need no more stack than the
    // method's own stores and the exit sequences' reserve (at least 4 for a
    // method time) already give.

    ByteCodeGenerator handler;
    int handlerNeed = 0;
    int handlerLength = 0;
    if (exceptionRef != -1) {
      handlerLength = insertOnExceptionCode(cls, code, handler, probe, exceptionRef, onEnterResultLocal, uptimeRef,
                                            startTimeLocal, instanceOfClassIndex, &parameterTypes, &exitSlots,
                                            &handlerNeed, method, hasSwitch, onEnterReturnType);
    }
    int entryLength = entry.bytes.length;
    if (static_cast<long>(code->codeLength) + entryLength + handlerLength > 65535) {
      warnNotInstrumented(cls, method, probe, "resulting bytecode is too long (A)");
      state.restore();
      return false;
    }

    if (returnRef != -1) {
      ByteCodeGenerator sequence;
      int returnNeed = 0;
      insertOnReturnCode(cls, code, sequence, probe, returnRef, onEnterResultLocal, uptimeRef, startTimeLocal,
                         instanceOfClassIndex, &parameterTypes, &exitSlots, returnType, &returnNeed, method,
                         hasSwitch, onEnterReturnType);
      if (!instrumentOnReturn(cls, code, returnType, sequence, entryLength + handlerLength, superCallOffset)) {
        warnNotInstrumented(cls, method, probe, "resulting bytecode is too long (B)");
        state.restore();
        return false;
      }
      code->ensureStackCapacity(returnNeed);
    }

    if (entryLength + handlerLength != 0) {
      const int length = code->codeLength;
      int handlerStart = superCallOffset == -1 ? 0 : superCallOffset;
      // Refused above for constructors where it would lie inside the code.
      int handlerPc = length;
      std::vector<unsigned char> body;
      body.reserve(length + entryLength + handlerLength);
      body.insert(body.end(), code->code, code->code + position);
      body.insert(body.end(), entry.bytes.items, entry.bytes.items + entryLength);
      body.insert(body.end(), code->code + position, code->code + length);
      code->ensureStackCapacity(entryNeed);
      if (handlerLength > 0) {
        body.insert(body.end(), handler.bytes.items, handler.bytes.items + handlerLength);
        code->addExceptionHandler(handlerStart, handlerPc, handlerPc,
                                  VerificationType(XStringImpl<char>("Ljava/lang/Throwable;"), cls));
        code->ensureStackCapacity(handlerNeed);
      }
      code->setCode(body.data(), static_cast<int>(body.size()));
      if (entryLength > 0) {
        patchLocalTablesAtZero(code, entryLength);
        code->shiftExceptionTableAndLineNumbers(entryLength, position);
        // Behind the super call the frame before it no longer tells the
        // locals; code without branches needs no frame there anyway.
        if (entry.framePositions.length == 0 && handlerLength > 0 && position == 0) {
          pushInt(entry.framePositions, entryLength);
        }
        if (position == 0 && superCallOffset != -1) superCallOffset += entryLength;
        code->addStackMapFrames(entry.framePositions, position, VerificationType(), superCallOffset, false, nullptr);
      }
      if (handlerLength > 0) {
        code->addStackMapFrames(handler.framePositions, handlerPc + entryLength,
                                VerificationType(XStringImpl<char>("Ljava/lang/Throwable;"), cls), superCallOffset,
                                true, nullptr);
      }
      code->applyAddedVariables(position);
    }
    code->addedVariables.clear();
    return true;
  } catch (const ProbeLocalsExhausted&) {
    warnNotInstrumented(cls, method, probe, "no local variable slot is left");
    state.restore();
    return false;
  }
}

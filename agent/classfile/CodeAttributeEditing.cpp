// Editing a method body: code, maxima, new locals, the exception table and
// moving what refers to code offsets; see CodeAttribute.h.
#include <cstring>

#include "classfile/Check.h"
#include "classfile/CodeAttribute.h"
#include "classfile/LineNumberTableAttribute.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/RawAttributes.h"

static const char* const SOURCE = "CodeAttribute";

static const int MAX_SLOTS = 32767;

static CodeAttribute::ExceptionTableElement* entryAt(const XVector<CodeAttribute::ExceptionTableElement*, 10>& table,
                                                    int i) {
  CodeAttribute::ExceptionTableElement* entry = table.items[i];
  CF_CHECK_NOT_NULL(entry, SOURCE);
  return entry;
}

void CodeAttribute::setCode(const unsigned char* bytes, int size) {
  CF_CHECK(size >= 0 && size <= 65535, SOURCE);
  CF_CHECK(size == 0 || bytes != nullptr, SOURCE);
  unsigned char* copy = new unsigned char[size > 0 ? size : 1];
  if (size > 0) std::memcpy(copy, bytes, size);
  delete[] code;
  code = copy;
  setAttributeLength(attributeLength + size - codeLength);
  codeLength = size;
}

// The cap never lowers a maximum the class already declares above it: a
// lower max_stack or max_locals would make valid code fail verification.
static int cappedSum(int value, int n) {
  long sum = static_cast<long>(value) + n;
  if (sum <= MAX_SLOTS) return static_cast<int>(sum);
  return value > MAX_SLOTS ? value : MAX_SLOTS;
}

void CodeAttribute::incMaxLocalsCount(int n) { maxLocals = cappedSum(maxLocals, n); }

void CodeAttribute::incMaxStackCount(int n) { maxStack = cappedSum(maxStack, n); }

void CodeAttribute::ensureStackCapacity(int n) {
  if (maxStack < n) maxStack = n > MAX_SLOTS ? MAX_SLOTS : n;
}

int CodeAttribute::addLocalVariableToTable(VerificationType type, bool withType) {
  int size = type.isWide() ? 2 : 1;
  // At the cap the slot handed out would lie on live locals: the method's
  // pending locals are given back and the caller leaves it alone.
  if (maxLocals + size > MAX_SLOTS) {
    rollbackAddedVariables();
    return -1;
  }
  incMaxLocalsCount(size);
  if (hasStackMaps) {
    if (withType) {
      addedVariables.push(type);
    } else {
      for (int i = 0; i < size; i++) addedVariables.push(VerificationType());
    }
  }
  return maxLocals - size;
}

void CodeAttribute::applyAddedVariables(int offset) {
  if (addedVariables.length == 0) return;
  for (int i = 1; i < frames.length; i++) {
    if (frames.items[i]->offset >= offset) frames.items[i]->addLocalVariables(addedVariables, maxLocals);
  }
  addedVariables.clear();
}

void CodeAttribute::rollbackAddedVariables() {
  for (int i = 0; i < addedVariables.length; i++) {
    maxLocals -= addedVariables.items[i].isWide() ? 2 : 1;
    if (maxLocals < 0) maxLocals = 0;
  }
  addedVariables.clear();
}

static void shiftUninitializedTypeOffset(XVector<VerificationType, 10>& types, int shift, int position) {
  for (int i = 0; i < types.length; i++) {
    VerificationType& type = types.items[i];
    if (type.tag == VerificationType::Uninitialized && type.payload >= position) type.payload += shift;
  }
}

static void shiftUninitializedTypeOffset(XVector<VerificationType, 10>& types, const int* newOffsets,
                                         int oldCodeLength) {
  for (int i = 0; i < types.length; i++) {
    VerificationType& type = types.items[i];
    if (type.tag != VerificationType::Uninitialized) continue;
    CF_CHECK(type.payload < oldCodeLength, SOURCE);
    type.payload = newOffsets[type.payload];
  }
}

void CodeAttribute::shiftExceptionTableAndLineNumbers(int shift, int position) {
  CF_CHECK(shift >= 0, SOURCE);
  for (int i = 0; i < exceptionTable.length; i++) {
    ExceptionTableElement* entry = entryAt(exceptionTable, i);
    if (entry->startPc >= position) entry->startPc += shift;
    if (entry->endPc >= position) entry->endPc += shift;
    if (entry->handlerPc >= position) entry->handlerPc += shift;
  }
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], LineNumberTableAttribute::NAME)) {
      static_cast<LineNumberTableAttribute*>(attributes.items[i])->shiftLineNumbers(shift);
    }
  }
  if (!hasStackMaps) return;
  for (int i = 1; i < frames.length; i++) {
    StackMapFrame* frame = frames.items[i];
    if (frame->offset < position) continue;
    frame->offset += shift;
    shiftUninitializedTypeOffset(frame->locals, shift, position);
    shiftUninitializedTypeOffset(frame->stack, shift, position);
  }
}

void CodeAttribute::shiftExceptionTableAndLineNumbers(const int* newOffsets, int oldCodeLength) {
  CF_CHECK_NOT_NULL(newOffsets, SOURCE);
  for (int i = 0; i < exceptionTable.length; i++) {
    ExceptionTableElement* entry = entryAt(exceptionTable, i);
    CF_CHECK(entry->startPc < oldCodeLength && entry->endPc <= oldCodeLength, SOURCE);
    CF_CHECK(entry->handlerPc < oldCodeLength, SOURCE);
    entry->startPc = newOffsets[entry->startPc];
    entry->endPc = entry->endPc == oldCodeLength ? codeLength : newOffsets[entry->endPc];
    entry->handlerPc = newOffsets[entry->handlerPc];
  }
  for (int i = 0; i < attributes.length; i++) {
    if (!hasName(attributes.items[i], LineNumberTableAttribute::NAME)) continue;
    LineNumberTableAttribute* lines = static_cast<LineNumberTableAttribute*>(attributes.items[i]);
    for (int k = 0; k < lines->lineNumbers.length; k++) CF_CHECK(lines->lineNumbers.items[k]->startPc < oldCodeLength, SOURCE);
    lines->shiftLineNumbers(newOffsets);
  }
  if (!hasStackMaps) return;
  for (int i = 1; i < frames.length; i++) {
    StackMapFrame* frame = frames.items[i];
    CF_CHECK(frame->offset >= 0 && frame->offset < oldCodeLength, SOURCE);
    frame->offset = newOffsets[frame->offset];
    shiftUninitializedTypeOffset(frame->locals, newOffsets, oldCodeLength);
    shiftUninitializedTypeOffset(frame->stack, newOffsets, oldCodeLength);
  }
}

int CodeAttribute::findHandlerIndexForInstruction(int pc) const {
  for (int i = 0; i < exceptionTable.length; i++) {
    const ExceptionTableElement* entry = entryAt(exceptionTable, i);
    if (entry->startPc <= pc && pc < entry->endPc) return entry->handlerPc;
  }
  return -1;
}

int CodeAttribute::getCorrectExceptionHandlerIndex(int pc) const {
  int result = codeLength;
  for (int i = 0; i < exceptionTable.length; i++) {
    const ExceptionTableElement* entry = entryAt(exceptionTable, i);
    if (entry->startPc < pc && pc < entry->endPc && entry->endPc < result) result = entry->endPc;
  }
  return result;
}

CodeAttribute::ExceptionTableElement* CodeAttribute::addExceptionHandler(int startPc, int endPc, int handlerPc,
                                                                       VerificationType stackType) {
  CF_CHECK(startPc >= 0 && startPc < endPc && handlerPc >= 0, SOURCE);
  int before = exceptionTable.length;
  ExceptionTableElement* added = new ExceptionTableElement{startPc, endPc, handlerPc, 0};
  exceptionTable.push(added);
  setAttributeLength(attributeLength + 8);
  if (hasStackMaps) {
    CF_CHECK(frames.length > 0, SOURCE);
    StackMapFrame* frame = new StackMapFrame(frames.items[0], handlerPc, stackType, 0);
    restrictToPreservedArguments(frame);
    insertFrameInOrder(frame);
  }
  if (startPc == 0 || before == 0) return added;
  for (int i = 0; i < before; i++) {
    const ExceptionTableElement* entry = entryAt(exceptionTable, i);
    if (entry->startPc <= startPc && entry->endPc >= endPc) {
      for (int k = before; k > i; k--) exceptionTable.items[k] = exceptionTable.items[k - 1];
      exceptionTable.items[i] = added;
      return added;
    }
  }
  return added;
}

void CodeAttribute::appendCatchAllHandler(int startPc, int endPc, int handlerPc,
                                          const XVector<VerificationType, 10>& locals, VerificationType stackType) {
  CF_CHECK(startPc >= 0 && startPc < endPc && handlerPc >= 0, SOURCE);
  exceptionTable.push(new ExceptionTableElement{startPc, endPc, handlerPc, 0});
  setAttributeLength(attributeLength + 8);
  if (!hasStackMaps) return;
  CF_CHECK(frames.length > 0, SOURCE);
  StackMapFrame* frame = new StackMapFrame(frames.items[0], handlerPc, stackType, -1);
  VerificationType::copyList(frame->locals, locals);
  insertFrameInOrder(frame);
}

void CodeAttribute::insertFrameInOrder(StackMapFrame* frame) {
  int at = 1;
  while (at < frames.length && frames.items[at]->offset < frame->offset) at++;
  frames.push(frame);
  for (int i = frames.length - 1; i > at; i--) frames.items[i] = frames.items[i - 1];
  frames.items[at] = frame;
}

void CodeAttribute::incExceptionHandlerIndex(int pc, int delta) {
  CF_CHECK(delta >= 0, SOURCE);
  // Handlers shared by several entries have one frame, moved once.
  XVector<int, 10> movedHandlers;
  for (int i = 0; i < exceptionTable.length; i++) {
    ExceptionTableElement* entry = entryAt(exceptionTable, i);
    if (entry->startPc > pc) continue;
    bool moved = false;
    for (int k = 0; k < movedHandlers.length && !moved; k++) moved = movedHandlers.items[k] == entry->handlerPc;
    if (hasStackMaps && !moved) {
      movedHandlers.push(entry->handlerPc);
      CF_CHECK(frames.length >= 2, SOURCE);
      StackMapFrame* handlerFrame = nullptr;
      for (int k = 1; k < frames.length && handlerFrame == nullptr; k++) {
        if (frames.items[k]->offset == entry->handlerPc) handlerFrame = frames.items[k];
      }
      CF_CHECK(handlerFrame != nullptr, SOURCE);
      handlerFrame->offset = entry->handlerPc + delta;
    }
    entry->endPc += delta;
    entry->handlerPc += delta;
  }
}

void CodeAttribute::resetForEmptyMethodBody(ClassFile* owner, const MethodInfo* method, int newMaxLocals,
                                            int newMaxStack) {
  CF_CHECK_NOT_NULL(owner, SOURCE);
  CF_CHECK_NOT_NULL(method, SOURCE);
  removeAttributes(LineNumberTableAttribute::NAME);
  removeAttributes(StackMapTableAttribute::NAME);
  removeAttributes(LocalVariableTableAttribute::NAME);
  removeAttributes(LocalVariableTypeTableAttribute::NAME);
  maxStack = newMaxStack;
  maxLocals = newMaxLocals;
  frames.push(new StackMapFrame(owner, method));
  int last = frames.length - 1;
  for (int i = 0; i < last; i++) delete frames.items[i];
  frames.items[0] = frames.items[last];
  frames.removeRange(1, frames.length);
  if (classFile == nullptr) classFile = owner;
  setAttributeLength(attributeLength - 8 * exceptionTable.length);
  deleteOwned(exceptionTable);
}

// A method's Code attribute: limits, code bytes, exception table, nested
// attributes and, for class files of version 50 or more, the stack-map
// frames in full form (decoded once after parsing, encoded afresh at every
// write). The attribute length always equals what writeTo emits.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "classfile/StackMapFrame.h"
#include "classfile/VerificationType.h"
#include "foundation/DataInput.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassFile;
class MethodInfo;
class LineNumberTableAttribute;
class LocalVariableTableAttribute;
class LocalVariableTypeTableAttribute;

class CodeAttribute : public AttributeInfo {
 public:
  static const XStringImpl<char> NAME;

  struct ExceptionTableElement {
    int startPc;
    int endPc;
    int handlerPc;
    // Pool index of the caught class; 0 catches everything.
    int catchType;
  };

  int maxStack;
  int maxLocals;
  int codeLength;
  unsigned char* code;
  ConstantPool& constantPool;
  XVector<AttributeInfo*, 10> attributes;
  XVector<ExceptionTableElement*, 10> exceptionTable;
  // Arguments (as indexes into the initial frame's locals) the body never
  // stores into; filled by the probe instrumentation.
  XVector<int, 10> preservedArgumentIndices;
  // Frame 0 is the initial frame; the rest in ascending offset.
  XVector<StackMapFrame*, 10> frames;
  XVector<VerificationType, 10> addedVariables;
  int stackMapTableNameIndex;
  bool hasStackMaps;
  // The class the frames belong to, set by parseStackMapTable.
  ClassFile* classFile;

  // Reads the body behind the attribute header.
  CodeAttribute(DataInput& in, ConstantPool& pool, int nameIndex, int length);
  // A body holding the single instruction `return`.
  CodeAttribute(ConstantPool& pool, int nameIndex);
  ~CodeAttribute() override;
  void writeTo(DataOutput& out) override;

  int getCodeLength() const { return codeLength; }

  // The first nested attribute with that name, or null.
  AttributeInfo* findAttribute(const XStringImpl<char>& name) const;
  LineNumberTableAttribute* getLineNumberTable() const;
  LocalVariableTableAttribute* getLocalVariableTable() const;
  LocalVariableTypeTableAttribute* getLocalVariableTypeTable() const;
  // Removes and deletes every nested attribute with that name.
  void removeAttributes(const XStringImpl<char>& name);

  // Builds the initial frame and decodes the StackMapTable (version 50 and
  // up), which is then dropped: the frames are its only form.
  void parseStackMapTable(ClassFile* classFile, const MethodInfo* method);
  // Encodes the frames as a nested StackMapTable for the coming write;
  // returns whether it added one.
  bool addStackMapTableAttributeBeforeWrite();

  // ---- Editing (CodeAttributeEditing.cpp). The attribute length stays
  // current after every operation.

  // Replaces the code by a copy of size bytes.
  void setCode(const unsigned char* bytes, int size);
  // The maxima grow by n, capped at 32767 (a larger declared one stays).
  void incMaxLocalsCount(int n);
  void incMaxStackCount(int n);
  void ensureStackCapacity(int n);
  // The slot of a new local behind all existing ones; its type (or Top
  // when !withType) waits in addedVariables for applyAddedVariables. -1
  // when the local would pass slot 32767: the pending locals are then rolled
  // back and the caller must leave the method alone.
  int addLocalVariableToTable(VerificationType type, bool withType);
  // Gives the pending locals to every frame at or after offset.
  void applyAddedVariables(int offset);
  // Forgets the pending locals and gives their slots back.
  void rollbackAddedVariables();
  // After shift bytes were inserted at position: moves exception entries,
  // line numbers and frames (with their Uninitialized offsets) at or after
  // position.
  void shiftExceptionTableAndLineNumbers(int shift, int position);
  // After a relocation: newOffsets[i] is the new offset of old offset i for
  // every i below oldCodeLength; the new code is installed already.
  void shiftExceptionTableAndLineNumbers(const int* newOffsets, int oldCodeLength);
  // handler_pc of the first entry covering pc, or -1.
  int findHandlerIndexForInstruction(int pc) const;
  // The smallest end_pc of the entries strictly enclosing pc, or the code
  // length.
  int getCorrectExceptionHandlerIndex(int pc) const;
  // Adds a catch-all entry with its handler frame (stackType on the stack,
  // locals restricted to the preserved arguments), placed in front of the
  // first entry enclosing its range; the entry.
  ExceptionTableElement* addExceptionHandler(int startPc, int endPc, int handlerPc, VerificationType stackType);
  // Appends a catch-all entry, so that every entry before it comes first,
  // with the handler's frame: exactly these locals, stackType on the stack.
  void appendCatchAllHandler(int startPc, int endPc, int handlerPc, const XVector<VerificationType, 10>& locals,
                             VerificationType stackType);
  // Moves by delta the end and handler of every entry starting at or
  // before pc, with the handler's frame.
  void incExceptionHandlerIndex(int pc, int delta);
  // Prepares a replacement body: no line, local-variable or frame tables,
  // no exception entries, the given maxima and a lone initial frame.
  void resetForEmptyMethodBody(ClassFile* classFile, const MethodInfo* method, int maxLocals, int maxStack);

  // ---- Frame editing (CodeAttributeFrames.cpp); each does nothing while
  // hasStackMaps is false.

  // A copy of the locals of the frame at handlerPc, owned by the caller;
  // empty without such a frame; null for handlerPc <= 0.
  XVector<VerificationType, 10>* getKnownTypesForExceptionHandler(int handlerPc) const;
  // Frames at base + each of the ascending relativeOffsets, each derived
  // from the nearest frame present before the call; an offset that already
  // has a frame gets none.
  void addStackMapFrames(const XVector<int, 10>& relativeOffsets, int base, VerificationType stackType,
                         int superCallOffset, bool restrictLocals,
                         const XVector<VerificationType, 10>* localsOverride);
  // Doubles, in every frame, the first Uninitialized stack entry of the new
  // at newOffset.
  void duplicateUninitializedStackMapFramesItem(int newOffset);
  // Puts the types of preserved arguments back into frames that dropped
  // them; true when a frame changed.
  bool tryRestoreWipedVariablesInStackMapTable(int superCallOffset);
  // Replaces every local not in preservedArgumentIndices by Top (two for a
  // wide one), keeping later slot numbers.
  void restrictToPreservedArguments(StackMapFrame* frame) const;

 private:
  void releaseAll();
  // Puts a new frame (owned from then on) among the others by its offset.
  void insertFrameInOrder(StackMapFrame* frame);
  bool hasName(const AttributeInfo* attribute, const XStringImpl<char>& name) const;
};

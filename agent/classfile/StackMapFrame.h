// One stack-map frame in full form: the code offset it applies to (-1 for
// a method's initial frame), every local and every stack entry. Frames are
// read from and written to a StackMapTable relative to the frame before
// them, each in the shortest form that expresses the difference.
#pragma once

#include "classfile/VerificationType.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/XVector.h"

class ClassFile;
class MethodInfo;

class StackMapFrame {
 public:
  int offset;
  XVector<VerificationType, 10> locals;
  XVector<VerificationType, 10> stack;

  // What the expanded frames of one method may take in memory.
  static const long EXPANSION_BUDGET = 64L * 1024 * 1024;
  // Reads one table entry relative to previous. Frames are kept expanded, so
  // a short table can stand for a vast amount of memory: the frame's size is
  // taken from budget (bytes left for the method's frames) before anything
  // is copied; past it the table is logged and refused (ClassFormatMismatch).
  StackMapFrame(const StackMapFrame* previous, DataInput& in, int thisClassIndex, long& budget);
  // A frame at offset with previous's locals and stackType as its only stack
  // entry (none for Top); behind superCallOffset (when not -1) `this` counts
  // as initialized.
  StackMapFrame(const StackMapFrame* previous, int offset, VerificationType stackType, int superCallOffset);
  // The frame a method starts with: `this` (unless static) and the parameters.
  StackMapFrame(ClassFile* classFile, const MethodInfo* method);

  StackMapFrame(const StackMapFrame&) = delete;
  StackMapFrame& operator=(const StackMapFrame&) = delete;

  // The encodings of a frame relative to the one before it.
  enum Form { SameLocalsOneStackItem, Same, Chop, Append, Full };
  // The shortest form that expresses this frame after previous; *change
  // receives the difference of the locals (VerificationType::compare).
  Form formAfter(const StackMapFrame* previous, int* change) const;
  // Writes the frame relative to previous, which must lie before it.
  void writeTo(const StackMapFrame* previous, DataOutput& out) const;
  // Calls visit on every entry that writeTo(previous) writes out.
  template <class Visit>
  void forEachWrittenType(const StackMapFrame* previous, Visit visit) {
    int change;
    switch (formAfter(previous, &change)) {
      case SameLocalsOneStackItem: visit(stack.items[0]); break;
      case Append:
        for (int i = locals.length - change; i < locals.length; i++) visit(locals.items[i]);
        break;
      case Full:
        for (int i = 0; i < locals.length; i++) visit(locals.items[i]);
        for (int i = 0; i < stack.length; i++) visit(stack.items[i]);
        break;
      default: break;
    }
  }
  // Drops Top entries from the end of the locals.
  void cleanUpLocals();
  // Puts newLocals into the last slots below maxLocals, filling the slots
  // before them with Top (CodeAttributeFrames.cpp).
  void addLocalVariables(const XVector<VerificationType, 10>& newLocals, int maxLocals);
  // The number of slots a list of locals takes.
  static int slotCount(const XVector<VerificationType, 10>& types);
};

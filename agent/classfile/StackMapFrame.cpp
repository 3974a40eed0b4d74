// Reading, writing and building stack-map frames; see StackMapFrame.h.
#include "classfile/StackMapFrame.h"

#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/MethodInfo.h"

static const char* const SOURCE = "StackMapFrame";

// Heap bytes of a list of that many entries: the first ten are inline, then
// the array doubles.
static long listBytes(long entries) {
  if (entries <= 10) return 0;
  long capacity = 10;
  while (capacity < entries) capacity *= 2;
  return capacity * static_cast<long>(sizeof(VerificationType));
}

static long frameBytes(long locals, long stack) {
  return static_cast<long>(sizeof(StackMapFrame)) + listBytes(locals) + listBytes(stack);
}

// Takes bytes from the method's budget; past it the class is refused like
// one with a damaged table.
static void charge(long& budget, long bytes) {
  budget -= bytes;
  if (budget >= 0) return;
  XStringImpl<char> text("StackMapTable too large: its frames would take more than ");
  text.appendLong(StackMapFrame::EXPANSION_BUDGET);
  text.append(XStringImpl<char>(" bytes expanded"));
  Logger::message(text);
  throw ClassFormatMismatch();
}

StackMapFrame::StackMapFrame(const StackMapFrame* previous, DataInput& in, int thisClassIndex, long& budget)
    : offset(0) {
  CF_CHECK_NOT_NULL(previous, SOURCE);
  int type = in.readUnsignedByte();
  int delta;
  if (type <= 63) {
    delta = type;
    charge(budget, frameBytes(previous->locals.length, 0));
    VerificationType::copyList(locals, previous->locals);
  } else if (type <= 127) {
    delta = type - 64;
    charge(budget, frameBytes(previous->locals.length, 1));
    VerificationType::copyList(locals, previous->locals);
    stack.push(VerificationType(in, thisClassIndex));
  } else if (type <= 246) {
    Logger::error("assertion failed", SOURCE, __LINE__);
  } else if (type == 247) {
    delta = in.readUnsignedShort();
    charge(budget, frameBytes(previous->locals.length, 1));
    VerificationType::copyList(locals, previous->locals);
    stack.push(VerificationType(in, thisClassIndex));
  } else if (type <= 250) {
    delta = in.readUnsignedShort();
    charge(budget, frameBytes(previous->locals.length, 0));
    VerificationType::copyList(locals, previous->locals);
    for (int i = 0; i < 251 - type; i++) locals.pop();
  } else if (type == 251) {
    delta = in.readUnsignedShort();
    charge(budget, frameBytes(previous->locals.length, 0));
    VerificationType::copyList(locals, previous->locals);
  } else if (type <= 254) {
    delta = in.readUnsignedShort();
    charge(budget, frameBytes(previous->locals.length + type - 251, 0));
    VerificationType::copyList(locals, previous->locals);
    for (int i = 0; i < type - 251; i++) locals.push(VerificationType(in, thisClassIndex));
  } else {
    delta = in.readUnsignedShort();
    int localCount = in.readUnsignedShort();
    charge(budget, frameBytes(localCount, 0));
    for (int i = 0; i < localCount; i++) locals.push(VerificationType(in, thisClassIndex));
    int stackCount = in.readUnsignedShort();
    charge(budget, listBytes(stackCount));
    for (int i = 0; i < stackCount; i++) stack.push(VerificationType(in, thisClassIndex));
  }
  offset = previous->offset + delta + 1;
}

StackMapFrame::StackMapFrame(const StackMapFrame* previous, int offset, VerificationType stackType,
                             int superCallOffset)
    : offset(offset) {
  CF_CHECK_NOT_NULL(previous, SOURCE);
  VerificationType::copyList(locals, previous->locals);
  if (superCallOffset != -1 && superCallOffset < offset) {
    for (int i = 0; i < locals.length; i++) {
      if (locals.items[i].tag == VerificationType::UninitializedThis) {
        locals.items[i] = VerificationType(VerificationType::Object, locals.items[i].payload);
      }
    }
  }
  if (stackType.tag != VerificationType::Top) stack.push(stackType);
}

StackMapFrame::StackMapFrame(ClassFile* classFile, const MethodInfo* method) : offset(-1) {
  CF_CHECK_NOT_NULL(classFile, SOURCE);
  CF_CHECK_NOT_NULL(method, SOURCE);
  int thisClass = classFile->getThisClass();
  if (!method->isStatic()) {
    // Every constructor but Object's starts on an uninitialized `this`; the
    // class name is the internal one.
    bool uninitialized = method->getName() == "<init>" && classFile->getSignature() != "java/lang/Object";
    locals.push(VerificationType(uninitialized ? VerificationType::UninitializedThis : VerificationType::Object,
                                 thisClass));
  }
  XVectorSafe<XStringImpl<char> > parameters;
  method->getParameterTypes(&parameters);
  for (int i = 0; i < parameters.length; i++) locals.push(VerificationType(parameters.items[i], classFile));
}

static void writeTypes(const XVector<VerificationType, 10>& types, int from, DataOutput& out) {
  for (int i = from; i < types.length; i++) types.items[i].writeTo(out);
}

StackMapFrame::Form StackMapFrame::formAfter(const StackMapFrame* previous, int* change) const {
  CF_CHECK_NOT_NULL(previous, SOURCE);
  *change = VerificationType::compare(locals, previous->locals);
  if (stack.length == 1 && *change == 0) return SameLocalsOneStackItem;
  if (stack.length == 0 && *change == 0) return Same;
  if (stack.length == 0 && *change >= -3 && *change <= -1) return Chop;
  if (stack.length == 0 && *change >= 1 && *change <= 3) return Append;
  return Full;
}

void StackMapFrame::writeTo(const StackMapFrame* previous, DataOutput& out) const {
  CF_CHECK_NOT_NULL(previous, SOURCE);
  int delta = offset - previous->offset - 1;
  CF_CHECK(delta >= 0, SOURCE);
  int change;
  switch (formAfter(previous, &change)) {
    case SameLocalsOneStackItem:
      if (delta <= 63) {
        out.writeUnsignedByte(64 + delta);
      } else {
        out.writeUnsignedByte(247);
        out.writeUnsignedShort(delta);
      }
      stack.items[0].writeTo(out);
      break;
    case Same:
      if (delta <= 63) {
        out.writeUnsignedByte(delta);
      } else {
        out.writeUnsignedByte(251);
        out.writeUnsignedShort(delta);
      }
      break;
    case Chop:
      out.writeUnsignedByte(251 + change);
      out.writeUnsignedShort(delta);
      break;
    case Append:
      out.writeUnsignedByte(251 + change);
      out.writeUnsignedShort(delta);
      writeTypes(locals, locals.length - change, out);
      break;
    case Full:
      out.writeUnsignedByte(255);
      out.writeUnsignedShort(delta);
      out.writeUnsignedShort(locals.length);
      writeTypes(locals, 0, out);
      out.writeUnsignedShort(stack.length);
      writeTypes(stack, 0, out);
      break;
  }
}

void StackMapFrame::cleanUpLocals() {
  while (locals.length > 0 && locals.peek().tag == VerificationType::Top) locals.pop();
}

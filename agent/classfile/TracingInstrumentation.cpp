// Tracing and allocation instrumentation of one method; see
// TracingInstrumentation.h.
#include "classfile/TracingInstrumentation.h"

#include <cstring>

#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/CodeRelocation.h"
#include "classfile/InstrumentationSupport.h"
#include "classfile/LineNumberTableAttribute.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/NewOpCodeDetector.h"
#include "classfile/OffsetTable.h"
#include "classfile/OpCodes.h"
#include "classfile/ProbeInstrumentation.h"
#include "classfile/Retransformation.h"
#include "classfile/SignatureUtil.h"
#include "classfile/SwitchDetector.h"
#include "classfile/TracingCallSequences.h"
#include "cpu/CodePoints.h"
#include "cpu/CountingSupport.h"
#include "db/DB.h"
#include "foundation/Logger.h"
#include "startup/AgentFlags.h"
#include "startup/Options.h"

static const char* const SOURCE = "TracingInstrumentation";

typedef XStringImpl<char> XS;

namespace {

bool disableLines() {
  static const bool value = ourOptions.isInternalOption("_tracing_disable_lines");
  return value;
}

int largeMethodLength() {
  static const int value = ourOptions.getInternalInt("_tracing_clt", 2048);
  return value;
}

bool jspMethodWithLines() {
  static const bool value = ourOptions.isInternalOption("_jsp_with_lines");
  return value;
}

bool disableObfuscatedAllocations() {
  static const bool value = ourOptions.isInternalOption("_disable_obfuscated_allocations");
  return value;
}

// Cleared after the one warning about obfuscated allocation bytecode.
bool ourWarnObfuscated = true;

enum NewInstructionKind { PROGRAM_DUPS = 0, INSTRUMENTATION_DUPS = 1, UNTRACKED = 2 };

// A creation waiting for its constructor call, with the point that placed
// code after its new (-1 when none).
struct PendingNew {
  int kind;
  int classMethod;
  int point;
};

struct Point {
  int type;
  int orig;
  int newOffset;
  int length;
  int classMethod;
};

bool isServletMethod(MethodInfo* m) {
  return m->getName() == "_jspService" &&
         m->getDescriptor() == "(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V";
}

bool isBranch(int op) { return (op >= OP_IFEQ && op <= OP_JSR) || op == OP_IFNULL || op == OP_IFNONNULL; }

// The Methodref or InterfaceMethodref at index names a constructor; the
// tag of any other entry is logged.
bool namesConstructor(ClassFile* cf, int index, const XS& classSig) {
  ConstantPoolInfo* entry = cf->getConstantPool()[index];
  CF_CHECK_NOT_NULL(entry, SOURCE);
  if (entry->tag == 10) {
    return static_cast<ConstantMethodRefInfo*>(entry)->getMethodName(cf->getConstantPool()) == "<init>";
  }
  if (entry->tag == 11) {
    return static_cast<ConstantInterfaceMethodRefInfo*>(entry)->getMethodName(cf->getConstantPool()) == "<init>";
  }
  Logger::message(XS("warning: INVOKESPECIAL in ") + classSig + ": unexpected tag " + XS(entry->tag));
  return false;
}

// The line of ascending code offsets: the table is scanned once per method.
class LineCursor {
 public:
  explicit LineCursor(const LineNumberTableAttribute* table) : table(table) {}
  int lineAt(int pc) {
    if (table == nullptr) return 0;
    CF_CHECK(pc >= 0, SOURCE);
    while (next < table->lineNumbers.length && table->lineNumbers.items[next]->startPc <= pc) {
      line = table->lineNumbers.items[next]->lineNumber;
      next++;
    }
    return line;
  }

 private:
  const LineNumberTableAttribute* table;
  int next = 0;
  int line = 0;
};

// Owned working memory of one rewrite, freed on every way out.
template <class T>
struct Buffer {
  T* items;
  explicit Buffer(int n) : items(new T[n > 0 ? n : 1]()) {}
  ~Buffer() { delete[] items; }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

void patchLocalVariableTables(CodeAttribute* code, const int* map, int oldLength, int newLength) {
  if (LocalVariableTableAttribute* t = code->getLocalVariableTable()) {
    patchLocalVariables2(t->getLocalVariables(), map, oldLength, newLength);
  }
  if (LocalVariableTypeTableAttribute* t = code->getLocalVariableTypeTable()) {
    patchLocalVariables2(t->getLocalVariables(), map, oldLength, newLength);
  }
}

void shiftLocalVariableTables(CodeAttribute* code, int delta) {
  if (LocalVariableTableAttribute* t = code->getLocalVariableTable()) patchLocalVariables1(t->getLocalVariables(), delta);
  if (LocalVariableTypeTableAttribute* t = code->getLocalVariableTypeTable()) {
    patchLocalVariables1(t->getLocalVariables(), delta);
  }
}

// Where a constructor's `this` is initialized, just behind its super or
// this call (an old offset): a handler covering the code before needs a
// frame of its own, and the verifier lets none cover the call itself. -1
// when it cannot be told that every instruction behind it sees `this`
// initialized (a branch crosses the call, or a frame behind it says
// otherwise).
int initializedFrom(ClassFile* cf, CodeAttribute* code, const unsigned char* bytes, int n, const OffsetTable& branches) {
  int split = getConstructorSuperOrThisCallOffset(cf, code, nullptr);
  if (split <= 0 || split >= n) return -1;
  for (int i = 0; i < branches.size(); i++) {
    int from = branches.getInstructionIndex(i);
    int operand = branches.getOffsetIndex(i);
    long target = from + (branches.isShort(i) ? readShortAt(bytes, operand) : readIntAt(bytes, operand));
    if ((from < split) != (target < split)) return -1;
  }
  if (!code->hasStackMaps) return split;
  for (int f = 1; f < code->frames.length; f++) {
    const StackMapFrame* frame = code->frames.items[f];
    if (frame->offset < split) continue;
    for (int k = 0; k < frame->locals.length; k++) {
      if (frame->locals.items[k].tag == VerificationType::UninitializedThis) return -1;
    }
    for (int k = 0; k < frame->stack.length; k++) {
      if (frame->stack.items[k].tag == VerificationType::UninitializedThis) return -1;
    }
  }
  return split;
}

// Whether the code before the constructor's super or this call at
// initCall (old offsets) keeps the uninitialized `this` in local 0
// throughout, as the frame of an exit by exception covering it says:
// nothing stores into local 0 there, and every frame there has it so.
bool keepsUninitializedThis(CodeAttribute* code, const unsigned char* bytes, int n, int initCall) {
  for (int j = 0; j < initCall && j < n; j += instructionLengthAt(bytes, n, j)) {
    int op = bytes[j];
    if (op == OP_ASTORE_0 || (op == OP_ASTORE && bytes[j + 1] == 0) ||
        (op == OP_WIDE && bytes[j + 1] == OP_ASTORE && bytes[j + 2] == 0 && bytes[j + 3] == 0)) {
      return false;
    }
  }
  if (!code->hasStackMaps) return true;
  for (int f = 0; f < code->frames.length; f++) {
    const StackMapFrame* frame = code->frames.items[f];
    if (f > 0 && frame->offset >= initCall) break;
    if (frame->locals.length == 0 || frame->locals.items[0].tag != VerificationType::UninitializedThis) return false;
  }
  return true;
}

// The catch-all entry of the exit by exception over [start, handler) of the
// new code, then the guard of its hook call. Only the tracing state (and
// then the kept throwable) are read there, so every other local is Top but
// an uninitialized `this`, which the frame of a handler covering code before
// the super or this call must keep (such a handler may only throw).
void addExceptionExitEntries(ClassFile* cf, CodeAttribute* code, int start, int end, int handler, int stateLocal,
                             int exceptionLocal, bool uninitializedThis) {
  CF_CHECK(exceptionLocal == stateLocal + 2, SOURCE);
  VerificationType throwable(XS("Ljava/lang/Throwable;"), cf);
  XVector<VerificationType, 10> locals;
  for (int i = 0; i < stateLocal; i++) locals.push(VerificationType());
  if (uninitializedThis) {
    CF_CHECK(stateLocal > 0, SOURCE);
    locals.items[0] = VerificationType(VerificationType::UninitializedThis, cf->getThisClass());
  }
  locals.push(VerificationType(VerificationType::Long, -1));
  code->appendCatchAllHandler(start, end, handler, locals, throwable);
  locals.push(throwable);
  code->appendCatchAllHandler(handler + EXCEPTION_EXIT_HOOK_START, handler + EXCEPTION_EXIT_HOOK_END,
                              handler + EXCEPTION_EXIT_GUARD, locals, throwable);
}

}  // namespace

bool instrumentForTracingAndAllocationImpl(int methodIndex, ClassFile* cf, MethodInfo* m, int entryRef, int exitRef,
                                           int lineRef, int allocRef, bool alloc, bool tracing) {
  CF_CHECK_NOT_NULL(cf, SOURCE);
  CF_CHECK_NOT_NULL(m, SOURCE);
  CodeAttribute* code = m->getCodeAttribute();
  CF_CHECK_NOT_NULL(code, SOURCE);
  const int n = code->getCodeLength();
  Buffer<unsigned char> copy(n);
  if (n > 0) std::memcpy(copy.items, code->code, n);
  const char* signedCopy = reinterpret_cast<const char*>(copy.items);
  LineNumberTableAttribute* lineTable = code->getLineNumberTable();
  const XS& name = m->getName();

  // Lines.
  bool withLines = !disableLines() && lineTable != nullptr && lineRef != -1;
  if (withLines && n >= largeMethodLength() && name != "<clinit>") {
    XS className = SignatureUtil::convertClassSignatureToFullName(cf->getSignature().text);
    if (!shouldNeverRetransform(className)) {
      ourClassesWithLargeMethods.add(className);
      bool tracingRuns = (ourStatus & 0x100c) == 0xc;
      XS params = SignatureUtil::convertMethodSignatureToParameters(m->getDescriptor());
      Logger::message(XS(tracingRuns ? "tracing=on" : "tracing=off") + ": large method: " + XS(n) + " " + className +
                      "." + name + params);
      withLines = tracingRuns;
    }
  }
  if (withLines && !jspMethodWithLines() && isServletMethod(m)) {
    withLines = false;
    if (shouldDebugBCI()) {
      verboseMessage(XS("-lines (jsp_method): ") +
                     SignatureUtil::convertClassSignatureToFullName(cf->getSignature().text) + "." + name +
                     SignatureUtil::convertMethodSignatureToParameters(m->getDescriptor()));
    }
  }

  const bool padded = SwitchDetector::containsSwitch(signedCopy, n);

  // Allocation sites.
  bool allocOn = false;
  if (alloc) {
    auto where = [&] {
      return SignatureUtil::convertClassSignatureToFullName(cf->getSignature().text) + "." + name +
             SignatureUtil::convertMethodSignatureToParameters(m->getDescriptor());
    };
    switch (NewOpCodeDetector::getNewOpCodeType(signedCopy, n)) {
      case 1:
        allocOn = true;
        break;
      case 2:
        allocOn = !disableObfuscatedAllocations();
        if (allocOn && ourWarnObfuscated) {
          ourWarnObfuscated = false;
          Logger::message("warning: obfuscated bytecode of a known type was detected");
        }
        if (shouldDebugBCI()) verboseMessage(XS("bci: obfuscated bytecode: ") + where());
        break;
      case 3:
        Logger::message(
            XS("warning: unexpected bytecode was detected. Allocation recording for this method will be disabled. ") +
            where());
        break;
      default:
        break;
    }
  }

  // New locals; a method without a free slot is left alone.
  const int savedMaxLocals = code->maxLocals;
  const int savedMaxStack = code->maxStack;
  auto rollback = [&] {
    code->rollbackAddedVariables();
    code->maxLocals = savedMaxLocals;
    code->maxStack = savedMaxStack;
    return false;
  };
  int allocLocal = -1;
  int tracingLocal = -1;
  if (allocOn) {
    allocLocal = code->addLocalVariableToTable(VerificationType(VerificationType::Integer, -1), true);
    if (allocLocal < 0) return rollback();
  }
  int exceptionLocal = -1;
  if (tracing) {
    tracingLocal = code->addLocalVariableToTable(VerificationType(VerificationType::Long, -1), true);
    if (tracingLocal < 0) return rollback();
    // Unset in the body: its frames leave it out.
    exceptionLocal = code->addLocalVariableToTable(VerificationType(), false);
    if (exceptionLocal < 0) return rollback();
  }

  // First pass: branch operands, points and the offset map. An instrumented
  // instruction's new offset is the start of its group, so jumps to it run
  // the code placed before it.
  const XS& classSig = cf->getSignature();
  Buffer<int> map(n);
  OffsetTable branches;
  XVector<Point, 10> points;
  XVector<PendingNew, 10> pending;
  int inserted = 0;
  auto record = [&](int type, int at, int length, int classMethod, int size) {
    points.push(Point{type, at, at + inserted, length, classMethod});
    inserted += size;
    return points.length - 1;
  };
  const int exitLength = EXIT_CODE_LENGTH(padded);
  const int lineLength = INVOKE_LINE_NUMBER_CODE_LENGTH(padded);
  for (int j = 0; j < n;) {
    CF_CHECK(j >= 0, SOURCE);
    const int op = copy.items[j];
    const int length = instructionLengthAt(copy.items, n, j);
    // The instruction's bytes move with the code placed before it.
    for (int k = j; k < j + length; k++) map.items[k] = k + inserted;
    if (isBranch(op)) {
      branches.addOffsetToTable(j, j + 1, true);
    } else if (op == OP_GOTO_W || op == OP_JSR_W) {
      branches.addOffsetToTable(j, j + 1, false);
    } else if (op == OP_TABLESWITCH || op == OP_LOOKUPSWITCH) {
      int p = switchOperandStart(j);
      branches.addOffsetToTable(j, p, false);
      int step = op == OP_TABLESWITCH ? 4 : 8;
      for (int at = p + 12; at < j + length; at += step) branches.addOffsetToTable(j, at, false);
    } else if (op >= OP_IRETURN && op <= OP_RETURN) {
      if (tracing) record(METHOD_EXIT, j, 1, 0, exitLength);
    } else if (op >= OP_INVOKEVIRTUAL && op <= OP_INVOKEDYNAMIC) {
      if (withLines && tracing) record(CALL_SITE_LINE, j, length, 0, lineLength);
      if (op == OP_INVOKESPECIAL && allocOn && pending.length > 0 &&
          namesConstructor(cf, (copy.items[j + 1] << 8) | copy.items[j + 2], classSig)) {
        PendingNew top = pending.pop();
        if (top.kind == PROGRAM_DUPS) {
          record(INIT_AFTER_DUP, j, length, top.classMethod, ALLOCATION_CODE_LENGTH);
        } else if (top.kind == INSTRUMENTATION_DUPS) {
          record(INIT_WITHOUT_DUP, j, length, top.classMethod, ALLOCATION_CODE_LENGTH);
        } else if (top.kind != UNTRACKED) {
          Logger::error(XS("unexpected instruction kind ") + XS(top.kind), SOURCE, __LINE__);
        }
      }
    } else if (op == OP_NEW) {
      if (allocOn) {
        int cm = getPerClassMethodForClass(cf, (copy.items[j + 1] << 8) | copy.items[j + 2], XS());
        int next = j + 3 < n ? copy.items[j + 3] : -1;
        if (next == OP_DUP && j + 4 < n && copy.items[j + 4] == OP_POP) {
          Logger::message(XS("warning: cannot inject object allocation callback due to a bad bytecode pattern (scala?): ") +
                          classSig + " " + name);
          // Its constructor call must still find an entry, or it would
          // pair with an enclosing creation.
          pending.push(PendingNew{UNTRACKED, cm, -1});
        } else if (next == OP_DUP) {
          pending.push(PendingNew{PROGRAM_DUPS, cm, -1});
        } else if (next == OP_DUP_X1 || next == OP_DUP_X2) {
          // The copy then lies under other values: a dup after the
          // constructor call would not reach it.
          pending.push(PendingNew{UNTRACKED, cm, -1});
        } else if (next == OP_SWAP) {
          int point = record(NEW_BEFORE_SWAP, j, length, cm, NEW_CODE_LENGTH);
          pending.push(PendingNew{INSTRUMENTATION_DUPS, cm, point});
          pending.push(PendingNew{INSTRUMENTATION_DUPS, cm, point});
        } else {
          int point = record(NEW_WITHOUT_DUP, j, length, cm, NEW_CODE_LENGTH);
          pending.push(PendingNew{INSTRUMENTATION_DUPS, cm, point});
        }
      }
    } else if (op == OP_NEWARRAY) {
      if (allocOn) record(ARRAY_CREATION, j, length, getPerClassMethodForPrimitiveArray(copy.items[j + 1]), ALLOCATION_CODE_LENGTH);
    } else if (op == OP_ANEWARRAY || op == OP_MULTIANEWARRAY) {
      if (allocOn) {
        int classIndex = (copy.items[j + 1] << 8) | copy.items[j + 2];
        record(ARRAY_CREATION, j, length, getPerClassMethodForClass(cf, classIndex, XS(op == OP_ANEWARRAY ? "[" : "")),
               ALLOCATION_CODE_LENGTH);
      }
    } else if (op == OP_DUP_X1 || op == OP_DUP_X2 || op == 93 || op == 94) {
      // The instrumentation's copy of a pending reference would be moved
      // where the program does not expect it: that creation goes untracked.
      if (pending.length > 0 && pending.items[pending.length - 1].kind == INSTRUMENTATION_DUPS) {
        int point = pending.items[pending.length - 1].point;
        CF_CHECK(point >= 0, SOURCE);
        Point& p = points.items[point];
        CF_CHECK(p.type == NEW_WITHOUT_DUP || p.type == NEW_BEFORE_SWAP, SOURCE);
        for (int i = pending.length - 1; i >= 0 && pending.items[i].point == point; i--) pending.items[i].kind = UNTRACKED;
        p.type = NEW_UNTRACKED;
      }
    }
    j += length;
  }

  // Branch relocation and the new body.
  Buffer<unsigned char> relocated(n);
  if (n > 0) std::memcpy(relocated.items, copy.items, n);
  bool ok = updateAllOffsets(branches, reinterpret_cast<char*>(relocated.items), map.items, n);
  const int newLength = n + inserted;
  const int entryLength =
      tracing ? ENTRY_CODE_LENGTH(padded, allocLocal != -1) : ALLOC_ONLY_ENTRY_CODE_LENGTH(allocLocal != -1);
  // The exit by exception covers the body. In a constructor, the code
  // before its super or this call, where `this` is uninitialized, has one of
  // its own in front of the body's, and the call itself none: the verifier
  // lets no handler cover it. A constructor has both or neither, so that
  // the exception events can tell them from its own code. A method that
  // fits only without them goes without.
  int coveredFrom = 0;
  bool withExit = tracing && n > 0;
  const bool constructor = name == "<init>" && cf->getSignature() != "java/lang/Object";
  if (withExit && constructor) {
    coveredFrom = initializedFrom(cf, code, copy.items, n, branches);
    withExit = coveredFrom > 0 && keepsUninitializedThis(code, copy.items, n, coveredFrom - 3);
  }
  const int wantedExits = withExit ? (constructor ? 2 : 1) * EXCEPTION_EXIT_CODE_LENGTH : 0;
  const int exitsLength = static_cast<long>(newLength) + entryLength + wantedExits <= 65535 ? wantedExits : 0;
  Buffer<unsigned char> body(entryLength + newLength + exitsLength);
  unsigned char* newCode = body.items + entryLength;
  for (int k = 0; k < n; k++) newCode[map.items[k]] = relocated.items[k];

  int idConst = 0;
  int counterConst = 0;
  int invertedIdConst = 0;
  if (tracing) {
    idConst = cf->findOrCreateIntInfo(methodIndex);
    if (exitsLength > 0) invertedIdConst = cf->findOrCreateIntInfo(~methodIndex);
    counterConst = cf->findOrCreateLongInfo(
        reinterpret_cast<long>(CountingSupportBase::getCounterPtrImpl(methodIndex, CallCounting::ourCounterBlocks)));
  }

  // Second pass: the code around each point.
  LineCursor lines(lineTable);
  for (int i = 0; i < points.length; i++) {
    const Point& p = points.items[i];
    int line = lines.lineAt(p.orig);
    int before = insertCodeBefore(p.type, exitRef, lineRef, idConst, tracingLocal, newCode, p.newOffset, line, padded);
    int classConst = 0;
    int siteConst = 0;
    if (p.classMethod != 0) {
      classConst = cf->findOrCreateIntInfo(p.classMethod);
      if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
      MethodRecord* allocated = ourDB->methodTable->getRecord(p.classMethod, false);
      CF_CHECK_NOT_NULL(allocated, SOURCE);
      int allocPoint =
          AllocObjectCounting::getAllocPointIndex(CodePointStorage::getCodePoint(methodIndex, line), allocated->className);
      siteConst = cf->findOrCreateLongInfo(reinterpret_cast<long>(
          CountingSupportBase::getCounterPtrImpl(allocPoint, AllocObjectCounting::ourCounterBlocks)));
    }
    insertCodeAfter(p.type, allocRef, newCode, p.newOffset + before + p.length, allocLocal, classConst, siteConst,
                    line);
    std::memcpy(newCode + p.newOffset + before, relocated.items + p.orig, p.length);
  }

  // The constants, per-class methods and allocation points made above stay
  // when the method does not fit.
  if (!ok || static_cast<long>(newLength) + entryLength > 65535) return rollback();

  // Commit. The frames learn about inserted copies of uninitialized
  // references only now, so a rolled-back attempt leaves them as they were.
  for (int i = 0; i < points.length; i++) {
    const Point& p = points.items[i];
    if (p.type == NEW_WITHOUT_DUP || p.type == NEW_BEFORE_SWAP) code->duplicateUninitializedStackMapFramesItem(p.orig);
  }
  code->setCode(newCode, newLength);
  code->incMaxStackCount(6);
  code->shiftExceptionTableAndLineNumbers(map.items, n);
  patchLocalVariableTables(code, map.items, n, newLength);
  if (tracing) {
    insertEntryCode(entryRef, idConst, counterConst, tracingLocal, body.items, 0, allocLocal, padded);
  } else {
    insertAllocOnlyEntryCode(body.items, 0, allocLocal);
  }
  const int bodyEnd = entryLength + newLength;
  for (int at = bodyEnd; at < bodyEnd + exitsLength; at += EXCEPTION_EXIT_CODE_LENGTH) {
    insertExceptionExitCode(exitRef, invertedIdConst, tracingLocal, exceptionLocal, body.items, at);
  }
  code->setCode(body.items, bodyEnd + exitsLength);
  shiftLocalVariableTables(code, entryLength);
  code->shiftExceptionTableAndLineNumbers(entryLength, 0);
  code->incMaxStackCount(6);
  code->applyAddedVariables(0);
  if (exitsLength > 0 && constructor) {
    // Up to the super or this call's own three bytes.
    addExceptionExitEntries(cf, code, entryLength, entryLength + map.items[coveredFrom] - 3, bodyEnd, tracingLocal,
                            exceptionLocal, true);
  }
  if (exitsLength > 0) {
    const int handler = bodyEnd + exitsLength - EXCEPTION_EXIT_CODE_LENGTH;
    addExceptionExitEntries(cf, code, entryLength + map.items[coveredFrom], bodyEnd, handler, tracingLocal,
                            exceptionLocal, false);
  }
  return true;
}

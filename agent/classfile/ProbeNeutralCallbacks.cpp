// Neutral bodies for the callbacks of an inactive probe, so that the
// methods calling them keep their own results and exceptions; see
// ProbeInstrumentation.h.
#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/CodeRelocation.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/MethodInfo.h"
#include "classfile/OpCodes.h"
#include "classfile/ProbeCallSequences.h"
#include "classfile/ProbeInstrumentation.h"
#include "probes/TopProbe.h"
#include "foundation/Logger.h"
#include "probes/ProbeDescriptor.h"

static const char* const SOURCE = "ProbeNeutralCallbacks";

namespace {

const int OP_IFNULL_ = 198;
const int OP_ATHROW_ = 191;

CodeAttribute* codeOf(MethodInfo* method) {
  CF_CHECK_NOT_NULL(method, SOURCE);
  CodeAttribute* code = method->getCodeAttribute();
  CF_CHECK_NOT_NULL(code, SOURCE);
  return code;
}

void install(ClassFile* cls, MethodInfo* method, CodeAttribute* code, ByteCodeGenerator& body, int maxLocals,
             int maxStack) {
  code->setCode(body.bytes.items, body.bytes.length);
  code->resetForEmptyMethodBody(cls, method, maxLocals, maxStack);
}

// Slot of each parameter of a static callback.
int slotOf(const XVectorSafe<CallbackParameter>* parameters, int position) {
  int slot = 0;
  for (int i = 0; i < position; i++) slot += isLongOrDouble(parameters->items[i].type) ? 2 : 1;
  return slot;
}

// Position of the last parameter of that kind (and type, when given), -1
// when there is none.
int lastOfKind(const XVectorSafe<CallbackParameter>* parameters, CallbackParameterKind kind,
               const XStringImpl<char>* type) {
  int found = -1;
  for (int i = 0; i < parameters->length; i++) {
    if (parameters->items[i].kind == kind && (type == nullptr || parameters->items[i].type == *type)) found = i;
  }
  return found;
}

// The local a neutral body reads for the parameter at position: its own
// slot, or the copy the guard keeps of it.
int readSlot(const XVectorSafe<CallbackParameter>* parameters, int position, const XVector<int, 10>* copies) {
  if (copies != nullptr && position < copies->length && copies->items[position] != -1) return copies->items[position];
  return slotOf(parameters, position);
}

int firstOfKind(const XVectorSafe<CallbackParameter>* parameters, CallbackParameterKind kind,
                const XStringImpl<char>& type) {
  for (int i = 0; i < parameters->length; i++) {
    if (parameters->items[i].kind == kind && parameters->items[i].type == type) return i;
  }
  return -1;
}

}  // namespace

int getMethodLocalSlotCount(MethodInfo* method) {
  CF_CHECK_NOT_NULL(method, SOURCE);
  XVectorSafe<XStringImpl<char> > types;
  method->getParameterTypes(&types);
  int slots = 0;
  for (int i = 0; i < types.length; i++) slots += isLongOrDouble(types.items[i]) ? 2 : 1;
  return slots;
}

namespace {

// The neutral body of a callback, which reads the parameters at `reads`
// (positions), each from its slot or from its entry in `copies` when that is
// not -1; its stack need. Branch targets are in body.framePositions.
int onEnterBody(MethodInfo* method, ByteCodeGenerator& body) {
  XStringImpl<char> type = method->getReturnType();
  int maxStack;
  switch (type.charAt(0)) {
    case 'B':
    case 'I':
    case 'S':
      body.bytes.push(2);  // iconst_m1
      maxStack = 1;
      break;
    case 'C':
    case 'Z':
      body.bytes.push(3);  // iconst_0
      maxStack = 1;
      break;
    case 'J':
      body.bytes.push(2);    // iconst_m1
      body.bytes.push(133);  // i2l
      maxStack = 2;
      break;
    case 'F':
    case 'D':
    case 'L':
    case '[': maxStack = generateZeroLoad(body, type); break;
    case 'V': maxStack = 0; break;
    default: {
      XStringImpl<char> message("unexpected java type: ");
      message.append(type);
      Logger::error(message, SOURCE, __LINE__);
    }
  }
  generateReturn(body, type);
  return maxStack;
}

int onReturnBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body, XVector<int, 10>* reads,
                 const XVector<int, 10>* copies) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  XStringImpl<char> type = method->getReturnType();
  int maxStack = 0;
  if (!(type == "V")) {
    const XVectorSafe<CallbackParameter>* parameters = probe->onReturnParameters;
    CF_CHECK_NOT_NULL(parameters, SOURCE);
    int position = firstOfKind(parameters, CPK_RETURN_VALUE, type);
    CF_CHECK(position != -1, SOURCE);
    reads->push(position);
    maxStack = generateVariableLoad(body, type, readSlot(parameters, position, copies));
  }
  generateReturn(body, type);
  return maxStack;
}

int onUncaughtExceptionBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body,
                            XVector<int, 10>* reads, const XVector<int, 10>* copies) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  if (!probe->discardThrownException) {
    CF_CHECK(method->isVoid(), SOURCE);
    generateReturn(body, XStringImpl<char>("V"));
    return 0;
  }
  const XVectorSafe<CallbackParameter>* parameters = probe->onExceptionParameters;
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  int position = lastOfKind(parameters, CPK_THROWN_EXCEPTION, nullptr);
  CF_CHECK(position != -1, SOURCE);
  reads->push(position);
  generateVariableLoad(body, parameters->items[position].type, readSlot(parameters, position, copies));
  body.bytes.push(OP_ATHROW_);
  return 1;
}

int onExitBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body, XVector<int, 10>* reads,
               const XVector<int, 10>* copies) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  const XVectorSafe<CallbackParameter>* parameters = probe->onExceptionParameters;
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  XStringImpl<char> type = method->getReturnType();
  int maxStack = 0;
  if (probe->discardThrownException) {
    int position = lastOfKind(parameters, CPK_THROWN_EXCEPTION, nullptr);
    CF_CHECK(position != -1, SOURCE);
    reads->push(position);
    int slot = readSlot(parameters, position, copies);
    const XStringImpl<char>& exceptionType = parameters->items[position].type;
    generateVariableLoad(body, exceptionType, slot);
    body.openBranches.push(body.bytes.length);
    body.bytes.push(OP_IFNULL_);
    body.pushShortValue(0);
    generateVariableLoad(body, exceptionType, slot);
    body.bytes.push(OP_ATHROW_);
    body.if_end();
    maxStack = 1;
  }
  if (!(type == "V")) {
    int position = lastOfKind(parameters, CPK_RETURN_VALUE, &type);
    CF_CHECK(position != -1, SOURCE);
    reads->push(position);
    maxStack += generateVariableLoad(body, type, readSlot(parameters, position, copies));
  }
  generateReturn(body, type);
  return maxStack;
}

// The neutral body of a callback by its name; -1 for another method.
int neutralBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body, XVector<int, 10>* reads,
                const XVector<int, 10>* copies) {
  const XStringImpl<char>& name = method->getName();
  if (name == "onEnter") return onEnterBody(method, body);
  if (name == "onReturn") return onReturnBody(method, probe, body, reads, copies);
  if (name == "onUncaughtException") return onUncaughtExceptionBody(method, probe, body, reads, copies);
  if (name == "onExit") return onExitBody(method, probe, body, reads, copies);
  return -1;
}

void installNeutral(ClassFile* cls, MethodInfo* method, ByteCodeGenerator& body, int maxStack) {
  CodeAttribute* code = codeOf(method);
  install(cls, method, code, body, getMethodLocalSlotCount(method), maxStack);
  if (body.framePositions.length > 0) {
    code->addStackMapFrames(body.framePositions, 0, VerificationType(), -1, false, nullptr);
  }
}

}  // namespace

void setEmptyOnEnterCallback(ClassFile* cls, MethodInfo* method) {
  ByteCodeGenerator body;
  installNeutral(cls, method, body, onEnterBody(method, body));
}

void setEmptyOnReturnCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  ByteCodeGenerator body;
  XVector<int, 10> reads;
  installNeutral(cls, method, body, onReturnBody(method, probe, body, &reads, nullptr));
}

void setEmptyOnUncaughtExceptionCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  ByteCodeGenerator body;
  XVector<int, 10> reads;
  installNeutral(cls, method, body, onUncaughtExceptionBody(method, probe, body, &reads, nullptr));
}

void setEmptyOnExitCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  ByteCodeGenerator body;
  XVector<int, 10> reads;
  installNeutral(cls, method, body, onExitBody(method, probe, body, &reads, nullptr));
}

void setEmptyMethodBody(ClassFile* cls, MethodInfo* method) {
  CF_CHECK_NOT_NULL(method, SOURCE);
  CodeAttribute* code = method->getCodeAttribute();
  if (code == nullptr) return;
  ByteCodeGenerator body;
  int maxStack = 0;
  if (method->getName() == "<init>") {
    int methodRefIndex = -1;
    if (getConstructorSuperOrThisCallOffset(cls, code, &methodRefIndex) == -1) {
      XStringImpl<char> text("constructorSuperOrThisCallOffset assertion failed: ");
      text.append(cls->getSignature());
      text.appendChar(' ');
      text.append(method->getName());
      Logger::message(text);
      Logger::error("assertion failed", SOURCE, __LINE__);
    }
    const ConstantMethodRefInfo* ref =
        poolEntry<ConstantMethodRefInfo>(cls->getConstantPool(), methodRefIndex, SOURCE, __LINE__);
    const ConstantNameAndTypeInfo* nameAndType =
        poolEntry<ConstantNameAndTypeInfo>(cls->getConstantPool(), ref->nameAndTypeIndex, SOURCE, __LINE__);
    XVectorSafe<XStringImpl<char> > types;
    MethodInfo::getParameterTypesBySignature(
        poolUtf8(cls->getConstantPool(), nameAndType->descriptorIndex, SOURCE, __LINE__), &types);
    body.bytes.push(42);  // aload_0
    maxStack = 1;
    for (int i = 0; i < types.length; i++) maxStack += generateZeroLoad(body, types.items[i]);
    body.bytes.push(183);  // invokespecial
    body.pushShortValue(methodRefIndex);
  }
  XStringImpl<char> type = method->getReturnType();
  if (!method->isVoid()) maxStack += generateZeroLoad(body, type);
  generateReturn(body, type);
  int maxLocals = getMethodLocalSlotCount(method) + (method->isStatic() ? 0 : 1);
  install(cls, method, code, body, maxLocals, maxStack);
}

void makeProbeCallbackMethodsEmpty(const ProbeDescriptor* probe, ClassFile* probeClass) {
  CF_CHECK_NOT_NULL(probeClass, SOURCE);
  bool replaced = false;
  XVector<MethodInfo*, 10>& methods = probeClass->getMethods();
  for (int i = 0; i < methods.length; i++) {
    MethodInfo* method = methods.items[i];
    CF_CHECK_NOT_NULL(method, SOURCE);
    if (!method->isStatic() || method->getCodeAttribute() == nullptr) continue;
    const XStringImpl<char>& name = method->getName();
    if (name == "onEnter") {
      setEmptyOnEnterCallback(probeClass, method);
    } else if (name == "onReturn") {
      setEmptyOnReturnCallback(probeClass, method, probe);
    } else if (name == "onUncaughtException") {
      setEmptyOnUncaughtExceptionCallback(probeClass, method, probe);
    } else if (name == "onExit") {
      setEmptyOnExitCallback(probeClass, method, probe);
    } else {
      continue;
    }
    replaced = true;
  }
  CF_CHECK(replaced, SOURCE);
}

namespace {

// Whether the method ever stores into its parameter at this position.
bool isParameterWritten(const XVector<int, 10>& modified, const XVectorSafe<XStringImpl<char> >& types,
                        int position) {
  int slot = 0;
  for (int k = 0; k < position; k++) slot += isLongOrDouble(types.items[k]) ? 2 : 1;
  bool wide = isLongOrDouble(types.items[position]);
  for (int m = 0; m < modified.length; m++) {
    if (modified.items[m] == slot || (wide && modified.items[m] == slot + 1)) return true;
  }
  return false;
}

void emitText(ClassFile* cls, ByteCodeGenerator& gen, const XStringImpl<char>& text) {
  gen.bytes.push(OP_LDC_W);
  gen.pushShortValue(cls->findOrCreateStringInfo(text));
}

// The class entry of each exception the method declares.
void fillDeclaredExceptionClasses(ClassFile* cls, const MethodInfo* method, XVector<int, 10>* classes) {
  XVectorSafe<XStringImpl<char> > declared;
  method->fillExceptions(&declared);
  for (int i = 0; i < declared.length; i++) {
    classes->push(cls->findOrCreateConstantClass(cls->findOrCreateUtf8(declared.items[i])));
  }
}

void shiftLocalTables(CodeAttribute* code, int delta) {
  if (LocalVariableTableAttribute* table = code->getLocalVariableTable()) {
    patchLocalVariables1(table->getLocalVariables(), delta);
  }
  if (LocalVariableTypeTableAttribute* table = code->getLocalVariableTypeTable()) {
    patchLocalVariables1(table->getLocalVariables(), delta);
  }
}

// Puts the method's new entries at the end of its table, in the order given:
// its own handlers come first, then the rethrow of what it declares, then the
// catch-all.
void moveToEnd(CodeAttribute* code, const XVector<CodeAttribute::ExceptionTableElement*, 10>& entries) {
  XVector<CodeAttribute::ExceptionTableElement*, 10> kept;
  for (int i = 0; i < code->exceptionTable.length; i++) {
    CodeAttribute::ExceptionTableElement* entry = code->exceptionTable.items[i];
    bool ours = false;
    for (int k = 0; k < entries.length && !ours; k++) ours = entries.items[k] == entry;
    if (!ours) kept.push(entry);
  }
  for (int k = 0; k < entries.length; k++) kept.push(entries.items[k]);
  code->exceptionTable.clear();
  for (int i = 0; i < kept.length; i++) code->exceptionTable.push(kept.items[i]);
}

// Appends a catch-all handler that reports the fault and then runs the
// neutral body (a plain return for the static initialiser). The exceptions
// the callback declares are rethrown first: they are the probe's to throw
// (fault injection) and reach the instrumented method's caller. A parameter
// the neutral body hands back but the callback overwrites is copied on
// entry, so the handler gives back what the callback got. False when the
// method is left as it is.
bool guardMethod(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  CodeAttribute* code = method->getCodeAttribute();
  if (code == nullptr || code->codeLength == 0) return false;
  bool initialiser = method->getName() == "<clinit>";
  XVector<int, 10> reads;
  if (!initialiser) {
    ByteCodeGenerator trial;
    if (neutralBody(method, probe, trial, &reads, nullptr) < 0) return false;
  }
  XVectorSafe<XStringImpl<char> > types;
  method->getParameterTypes(&types);
  XVector<int, 10> modified;
  fillModifiedVariableIndices(code, &modified);

  XVector<int, 10> copies;
  for (int k = 0; k < types.length; k++) copies.push(-1);
  ByteCodeGenerator prologue;
  int prologueStack = 0;
  for (int i = 0; i < reads.length; i++) {
    int position = reads.items[i];
    if (copies.items[position] != -1 || !isParameterWritten(modified, types, position)) continue;
    const XStringImpl<char>& type = types.items[position];
    int local = code->addLocalVariableToTable(VerificationType(type, cls), true);
    if (local < 0) return false;
    int slot = 0;
    for (int k = 0; k < position; k++) slot += isLongOrDouble(types.items[k]) ? 2 : 1;
    int size = generateVariableLoad(prologue, type, slot);
    if (size > prologueStack) prologueStack = size;
    generateVariableStore(prologue, type, local);
    copies.set(position, local);
  }

  ByteCodeGenerator handler;
  XStringImpl<char> where = probe->className + "." + method->getName();
  for (int i = 0; i < where.length; i++) {
    if (where.text[i] == '/') where.text[i] = '.';
  }
  emitText(cls, handler, probe->topProbe->name);
  emitText(cls, handler, where);
  handler.bytes.push(OP_INVOKESTATIC);
  handler.pushShortValue(cls->findOrCreateMethodRef(
      XStringImpl<char>("com/tessaro/runtime/ProbeFaults"), XStringImpl<char>("failed"),
      XStringImpl<char>("(Ljava/lang/Throwable;Ljava/lang/String;Ljava/lang/String;)V")));
  int bodyStack;
  if (initialiser) {
    handler.bytes.push(OP_RETURN);
    bodyStack = 0;
  } else {
    XVector<int, 10> read;
    bodyStack = neutralBody(method, probe, handler, &read, &copies);
  }
  XVector<int, 10> declared;
  fillDeclaredExceptionClasses(cls, method, &declared);

  const int start = prologue.bytes.length;
  const int handlerPc = start + code->codeLength;
  const int rethrowPc = handlerPc + handler.bytes.length;
  const long total = static_cast<long>(rethrowPc) + (declared.length > 0 ? 1 : 0);
  if (total > 65535) {
    code->rollbackAddedVariables();
    return false;
  }

  XVector<unsigned char, 10> whole;
  for (int i = 0; i < prologue.bytes.length; i++) whole.push(prologue.bytes.items[i]);
  for (int i = 0; i < code->codeLength; i++) whole.push(code->code[i]);
  for (int i = 0; i < handler.bytes.length; i++) whole.push(handler.bytes.items[i]);
  if (declared.length > 0) whole.push(OP_ATHROW_);
  code->setCode(whole.items, whole.length);
  if (start > 0) {
    shiftLocalTables(code, start);
    code->shiftExceptionTableAndLineNumbers(start, 0);
  }
  code->preservedArgumentIndices.clear();
  for (int k = 0; k < types.length; k++) {
    if (!isParameterWritten(modified, types, k)) code->preservedArgumentIndices.push(k);
  }
  VerificationType throwable(XStringImpl<char>("Ljava/lang/Throwable;"), cls);
  XVector<CodeAttribute::ExceptionTableElement*, 10> added;
  for (int i = 0; i < declared.length; i++) {
    CodeAttribute::ExceptionTableElement* entry;
    if (i == 0) {
      // Made with its frame, then narrowed to the declared class.
      entry = code->addExceptionHandler(start, handlerPc, rethrowPc, throwable);
      entry->catchType = declared.items[0];
    } else {
      entry = new CodeAttribute::ExceptionTableElement{start, handlerPc, rethrowPc, declared.items[i]};
      code->exceptionTable.push(entry);
      code->setAttributeLength(code->attributeLength + 8);
    }
    added.push(entry);
  }
  added.push(code->addExceptionHandler(start, handlerPc, handlerPc, throwable));
  moveToEnd(code, added);
  if (handler.framePositions.length > 0) {
    code->addStackMapFrames(handler.framePositions, handlerPc, VerificationType(), -1, true, nullptr);
  }
  // The copies hold from the end of the prologue on, in every frame.
  code->applyAddedVariables(start);
  // The fault and the two texts, then the neutral body on an empty stack.
  int stack = bodyStack > 3 ? bodyStack : 3;
  code->ensureStackCapacity(stack > prologueStack ? stack : prologueStack);
  return true;
}

}  // namespace

bool guardProbeCallbacks(const ProbeDescriptor* probe, ClassFile* probeClass) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  CF_CHECK_NOT_NULL(probeClass, SOURCE);
  bool guarded = false;
  XVector<MethodInfo*, 10>& methods = probeClass->getMethods();
  for (int i = 0; i < methods.length; i++) {
    MethodInfo* method = methods.items[i];
    CF_CHECK_NOT_NULL(method, SOURCE);
    if (!method->isStatic()) continue;
    const XStringImpl<char>& name = method->getName();
    bool callback = name == "onEnter" || name == "onReturn" || name == "onUncaughtException" || name == "onExit";
    if (!callback && !(name == "<clinit>")) continue;
    if (guardMethod(probeClass, method, probe)) guarded = true;
  }
  return guarded;
}

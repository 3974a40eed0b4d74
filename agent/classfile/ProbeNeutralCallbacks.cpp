// Neutral bodies for the callbacks of an inactive probe, so that the
// methods calling them keep their own results and exceptions; see
// ProbeInstrumentation.h.
#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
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
// (positions); its stack need. Branch targets are in body.framePositions.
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

int onReturnBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body, XVector<int, 10>* reads) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  XStringImpl<char> type = method->getReturnType();
  int maxStack = 0;
  if (!(type == "V")) {
    const XVectorSafe<CallbackParameter>* parameters = probe->onReturnParameters;
    CF_CHECK_NOT_NULL(parameters, SOURCE);
    int position = firstOfKind(parameters, CPK_RETURN_VALUE, type);
    CF_CHECK(position != -1, SOURCE);
    reads->push(position);
    maxStack = generateVariableLoad(body, type, slotOf(parameters, position));
  }
  generateReturn(body, type);
  return maxStack;
}

int onUncaughtExceptionBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body,
                            XVector<int, 10>* reads) {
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
  generateVariableLoad(body, parameters->items[position].type, slotOf(parameters, position));
  body.bytes.push(OP_ATHROW_);
  return 1;
}

int onExitBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body, XVector<int, 10>* reads) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  const XVectorSafe<CallbackParameter>* parameters = probe->onExceptionParameters;
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  XStringImpl<char> type = method->getReturnType();
  int maxStack = 0;
  if (probe->discardThrownException) {
    int position = lastOfKind(parameters, CPK_THROWN_EXCEPTION, nullptr);
    CF_CHECK(position != -1, SOURCE);
    reads->push(position);
    int slot = slotOf(parameters, position);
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
    maxStack += generateVariableLoad(body, type, slotOf(parameters, position));
  }
  generateReturn(body, type);
  return maxStack;
}

// The neutral body of a callback by its name; -1 for another method.
int neutralBody(MethodInfo* method, const ProbeDescriptor* probe, ByteCodeGenerator& body, XVector<int, 10>* reads) {
  const XStringImpl<char>& name = method->getName();
  if (name == "onEnter") return onEnterBody(method, body);
  if (name == "onReturn") return onReturnBody(method, probe, body, reads);
  if (name == "onUncaughtException") return onUncaughtExceptionBody(method, probe, body, reads);
  if (name == "onExit") return onExitBody(method, probe, body, reads);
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
  installNeutral(cls, method, body, onReturnBody(method, probe, body, &reads));
}

void setEmptyOnUncaughtExceptionCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  ByteCodeGenerator body;
  XVector<int, 10> reads;
  installNeutral(cls, method, body, onUncaughtExceptionBody(method, probe, body, &reads));
}

void setEmptyOnExitCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  ByteCodeGenerator body;
  XVector<int, 10> reads;
  installNeutral(cls, method, body, onExitBody(method, probe, body, &reads));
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

// Appends a catch-all handler that reports the fault and then runs the
// neutral body (a plain return for the static initialiser). False when the
// method is left as it is.
bool guardMethod(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  CodeAttribute* code = method->getCodeAttribute();
  if (code == nullptr || code->codeLength == 0) return false;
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
  XVector<int, 10> reads;
  int bodyStack;
  if (method->getName() == "<clinit>") {
    handler.bytes.push(OP_RETURN);
    bodyStack = 0;
  } else {
    bodyStack = neutralBody(method, probe, handler, &reads);
    if (bodyStack < 0) return false;
  }
  XVectorSafe<XStringImpl<char> > types;
  method->getParameterTypes(&types);
  XVector<int, 10> modified;
  fillModifiedVariableIndices(code, &modified);
  // The handler could not give back a value the callback overwrote.
  for (int i = 0; i < reads.length; i++) {
    if (isParameterWritten(modified, types, reads.items[i])) return false;
  }
  int handlerPc = code->codeLength;
  if (static_cast<long>(handlerPc) + handler.bytes.length > 65535) return false;

  XVector<unsigned char, 10> whole;
  for (int i = 0; i < handlerPc; i++) whole.push(code->code[i]);
  for (int i = 0; i < handler.bytes.length; i++) whole.push(handler.bytes.items[i]);
  code->setCode(whole.items, whole.length);
  code->preservedArgumentIndices.clear();
  for (int k = 0; k < types.length; k++) {
    if (!isParameterWritten(modified, types, k)) code->preservedArgumentIndices.push(k);
  }
  code->addExceptionHandler(0, handlerPc, handlerPc, VerificationType(XStringImpl<char>("Ljava/lang/Throwable;"), cls));
  if (handler.framePositions.length > 0) {
    code->addStackMapFrames(handler.framePositions, handlerPc, VerificationType(), -1, true, nullptr);
  }
  // The fault and the two texts, then the neutral body on an empty stack.
  code->ensureStackCapacity(bodyStack > 3 ? bodyStack : 3);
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

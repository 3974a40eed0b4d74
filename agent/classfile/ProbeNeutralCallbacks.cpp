// Neutral bodies for the callbacks of an inactive probe, so that the
// methods calling them keep their own results and exceptions; see
// ProbeInstrumentation.h.
#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/MethodInfo.h"
#include "classfile/ProbeCallSequences.h"
#include "classfile/ProbeInstrumentation.h"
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

void setEmptyOnEnterCallback(ClassFile* cls, MethodInfo* method) {
  CodeAttribute* code = codeOf(method);
  XStringImpl<char> type = method->getReturnType();
  ByteCodeGenerator body;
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
  install(cls, method, code, body, getMethodLocalSlotCount(method), maxStack);
}

void setEmptyOnReturnCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  CodeAttribute* code = codeOf(method);
  CF_CHECK_NOT_NULL(probe, SOURCE);
  XStringImpl<char> type = method->getReturnType();
  ByteCodeGenerator body;
  int maxStack = 0;
  if (!(type == "V")) {
    const XVectorSafe<CallbackParameter>* parameters = probe->onReturnParameters;
    CF_CHECK_NOT_NULL(parameters, SOURCE);
    int position = firstOfKind(parameters, CPK_RETURN_VALUE, type);
    CF_CHECK(position != -1, SOURCE);
    maxStack = generateVariableLoad(body, type, slotOf(parameters, position));
  }
  generateReturn(body, type);
  install(cls, method, code, body, getMethodLocalSlotCount(method), maxStack);
}

void setEmptyOnUncaughtExceptionCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  CodeAttribute* code = codeOf(method);
  CF_CHECK_NOT_NULL(probe, SOURCE);
  ByteCodeGenerator body;
  int maxStack = 0;
  if (probe->discardThrownException) {
    const XVectorSafe<CallbackParameter>* parameters = probe->onExceptionParameters;
    CF_CHECK_NOT_NULL(parameters, SOURCE);
    int position = lastOfKind(parameters, CPK_THROWN_EXCEPTION, nullptr);
    CF_CHECK(position != -1, SOURCE);
    generateVariableLoad(body, parameters->items[position].type, slotOf(parameters, position));
    body.bytes.push(OP_ATHROW_);
    maxStack = 1;
  } else {
    CF_CHECK(method->isVoid(), SOURCE);
    generateReturn(body, XStringImpl<char>("V"));
  }
  install(cls, method, code, body, getMethodLocalSlotCount(method), maxStack);
}

void setEmptyOnExitCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe) {
  CodeAttribute* code = codeOf(method);
  CF_CHECK_NOT_NULL(probe, SOURCE);
  const XVectorSafe<CallbackParameter>* parameters = probe->onExceptionParameters;
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  XStringImpl<char> type = method->getReturnType();
  ByteCodeGenerator body;
  int maxStack = 0;
  if (probe->discardThrownException) {
    int position = lastOfKind(parameters, CPK_THROWN_EXCEPTION, nullptr);
    CF_CHECK(position != -1, SOURCE);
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
    maxStack += generateVariableLoad(body, type, slotOf(parameters, position));
  }
  generateReturn(body, type);
  install(cls, method, code, body, getMethodLocalSlotCount(method), maxStack);
  if (probe->discardThrownException) {
    code->addStackMapFrames(body.framePositions, 0, VerificationType(), -1, false, nullptr);
  }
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

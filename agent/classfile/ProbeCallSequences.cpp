// Probe callback call sequences; see ProbeCallSequences.h.
#include "classfile/ProbeCallSequences.h"

#include <cstring>

#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/MethodInfo.h"
#include "classfile/OpCodes.h"
#include "classfile/SignatureUtil.h"
#include "foundation/Logger.h"
#include "probes/ProbeDescriptor.h"

static const char* const SOURCE = "ProbeCallSequences";

namespace {

enum {
  OP_ACONST_NULL = 1,
  OP_ICONST_M1 = 2,
  OP_ICONST_0 = 3,
  OP_LCONST_0 = 9,
  OP_FCONST_0 = 11,
  OP_DCONST_0 = 14,
  OP_BIPUSH = 16,
  OP_SIPUSH = 17,
  OP_LDC = 18,
  OP_LDC_W = 19,
  OP_ALOAD = 25,
  OP_ALOAD_0 = 42,
  OP_AALOAD = 50,
  OP_AASTORE = 83,
  OP_POP_ = 87,
  OP_POP2 = 88,
  OP_DUP_ = 89,
  OP_DUP2 = 92,
  OP_LSUB = 101,
  OP_I2L = 133,
  OP_F2D = 141,
  OP_IFEQ_ = 153,
  OP_RETURN_ = 177,
  OP_INVOKEVIRTUAL_ = 182,
  OP_INVOKESTATIC_ = 184,
  OP_ANEWARRAY_ = 189,
  OP_ATHROW_ = 191,
  OP_CHECKCAST = 192,
  OP_INSTANCEOF = 193,
  OP_WIDE_ = 196,
};

// Load and store opcodes (short base, long form), zero constant, return and
// size by the type's first character.
struct TypedOps {
  int loadShort;
  int load;
  int storeShort;
  int store;
  int zero;
  int ret;
  int size;
};

const TypedOps INT_OPS = {26, 21, 59, 54, OP_ICONST_0, 172, 1};
const TypedOps LONG_OPS = {30, 22, 63, 55, OP_LCONST_0, 173, 2};
const TypedOps FLOAT_OPS = {34, 23, 67, 56, OP_FCONST_0, 174, 1};
const TypedOps DOUBLE_OPS = {38, 24, 71, 57, OP_DCONST_0, 175, 2};
const TypedOps REF_OPS = {42, 25, 75, 58, OP_ACONST_NULL, 176, 1};

// Null for V and unknown characters.
const TypedOps* opsFor(char c) {
  switch (c) {
    case 'B':
    case 'C':
    case 'I':
    case 'S':
    case 'Z': return &INT_OPS;
    case 'J': return &LONG_OPS;
    case 'F': return &FLOAT_OPS;
    case 'D': return &DOUBLE_OPS;
    case 'L':
    case '[': return &REF_OPS;
    default: return nullptr;
  }
}

[[noreturn]] void failType(const char* prefix, const XStringImpl<char>& type) {
  XStringImpl<char> message(prefix);
  message.append(type);
  Logger::error(message, SOURCE, __LINE__);
}

const TypedOps& valueOps(const XStringImpl<char>& type) {
  const TypedOps* ops = opsFor(type.charAt(0));
  if (ops == nullptr) failType("unexpected java type: ", type);
  return *ops;
}

void emitLocal(ByteCodeGenerator& gen, int shortBase, int op, int local) {
  CF_CHECK(local >= 0 && local <= 65535, SOURCE);
  if (local <= 3) {
    gen.bytes.push(static_cast<unsigned char>(shortBase + local));
  } else if (local <= 255) {
    gen.bytes.push(static_cast<unsigned char>(op));
    gen.bytes.push(static_cast<unsigned char>(local));
  } else {
    gen.bytes.push(OP_WIDE_);
    gen.bytes.push(static_cast<unsigned char>(op));
    gen.pushShortValue(local);
  }
}

void emitWithIndex(ByteCodeGenerator& gen, int op, int index) {
  CF_CHECK(index > 0 && index <= 65535, SOURCE);
  gen.bytes.push(static_cast<unsigned char>(op));
  gen.pushShortValue(index);
}

void emit(ByteCodeGenerator& gen, int op) { gen.bytes.push(static_cast<unsigned char>(op)); }

struct Wrapper {
  char type;
  const char* className;
  const char* boxDescriptor;
  const char* unboxName;
  const char* unboxDescriptor;
};

const Wrapper WRAPPERS[] = {
    {'B', "java/lang/Byte", "(B)Ljava/lang/Byte;", "byteValue", "()B"},
    {'C', "java/lang/Character", "(C)Ljava/lang/Character;", "charValue", "()C"},
    {'D', "java/lang/Double", "(D)Ljava/lang/Double;", "doubleValue", "()D"},
    {'F', "java/lang/Float", "(F)Ljava/lang/Float;", "floatValue", "()F"},
    {'I', "java/lang/Integer", "(I)Ljava/lang/Integer;", "intValue", "()I"},
    {'J', "java/lang/Long", "(J)Ljava/lang/Long;", "longValue", "()J"},
    {'S', "java/lang/Short", "(S)Ljava/lang/Short;", "shortValue", "()S"},
    {'Z', "java/lang/Boolean", "(Z)Ljava/lang/Boolean;", "booleanValue", "()Z"},
};

const Wrapper* wrapperFor(const XStringImpl<char>& type) {
  char c = type.charAt(0);
  for (const Wrapper& w : WRAPPERS) {
    if (w.type == c) return &w;
  }
  return nullptr;
}

int classConstant(ClassFile* cls, const XStringImpl<char>& internalName) {
  return cls->findOrCreateConstantClass(cls->findOrCreateUtf8(internalName));
}

void emitBoxing(ClassFile* cls, ByteCodeGenerator& gen, const XStringImpl<char>& type) {
  emitWithIndex(gen, OP_INVOKESTATIC_, getValueOfIndex(cls, type));
}

void emitUnboxing(ClassFile* cls, ByteCodeGenerator& gen, const XStringImpl<char>& type) {
  const Wrapper* wrapper = wrapperFor(type);
  CF_CHECK_NOT_NULL(wrapper, SOURCE);
  emitWithIndex(gen, OP_CHECKCAST, classConstant(cls, XStringImpl<char>(wrapper->className)));
  emitWithIndex(gen, OP_INVOKEVIRTUAL_, getPrimitiveValueIndex(cls, type));
}

void emitLoadConstant(ByteCodeGenerator& gen, int index) {
  CF_CHECK(index > 0, SOURCE);
  if (index < 256) {
    emit(gen, OP_LDC);
    emit(gen, index);
  } else {
    emitWithIndex(gen, OP_LDC_W, index);
  }
}

// aload_0, instanceof, and an open ifeq that the sequence closes later.
void emitInstanceOfTest(ByteCodeGenerator& gen, const MethodInfo* method, int instanceOfClassIndex, int* stackNeed) {
  CF_CHECK(!method->isStatic(), SOURCE);
  emit(gen, OP_ALOAD_0);
  emitWithIndex(gen, OP_INSTANCEOF, instanceOfClassIndex);
  gen.openBranches.push(gen.bytes.length);
  emit(gen, OP_IFEQ_);
  gen.pushShortValue(0);
  *stackNeed += 1;
}

void emitThis(ByteCodeGenerator& gen, const MethodInfo* method, int instanceOfClassIndex) {
  if (method->isStatic()) {
    emit(gen, OP_ACONST_NULL);
    return;
  }
  emit(gen, OP_ALOAD_0);
  if (instanceOfClassIndex != -1) emitWithIndex(gen, OP_CHECKCAST, instanceOfClassIndex);
}

[[noreturn]] void failKind(int kind) {
  XStringImpl<char> message("unexpected callback parameter kind: ");
  message.appendLong(kind);
  Logger::error(message, SOURCE, __LINE__);
}

bool hasKind(const XVectorSafe<CallbackParameter>* list, CallbackParameterKind kind) {
  for (int i = 0; i < list->length; i++) {
    if (list->items[i].kind == kind) return true;
  }
  return false;
}

// A local for a value that never appears in the frames: only its size counts.
int addUntypedLocal(CodeAttribute* code, const XStringImpl<char>& type) {
  VerificationType sizeOnly;
  if (isLongOrDouble(type)) sizeOnly = VerificationType(VerificationType::Long, -1);
  int local = code->addLocalVariableToTable(sizeOnly, false);
  // No slot left below the cap: the method cannot take the sequence.
  if (local < 0) throw ProbeLocalsExhausted();
  return local;
}

// The kinds the return-side and exception-side callbacks share.
void emitExitParameter(ClassFile* cls, ByteCodeGenerator& gen, const CallbackParameter& parameter,
                       int onEnterResultLocal, int uptimeRef, int startTimeLocal, int instanceOfClassIndex,
                       const TypeList* parameterTypes, const SlotList* slots, int* stackNeed,
                       const MethodInfo* method, const XStringImpl<char>& onEnterReturnType) {
  switch (parameter.kind) {
    case CPK_THIS:
      *stackNeed += 1;
      emitThis(gen, method, instanceOfClassIndex);
      return;
    case CPK_ON_ENTER_RESULT:
      CF_CHECK(onEnterResultLocal != -1, SOURCE);
      *stackNeed += generateVariableLoad(gen, onEnterReturnType, onEnterResultLocal);
      return;
    case CPK_METHOD_TIME_MS:
      CF_CHECK(startTimeLocal != -1 && uptimeRef != -1, SOURCE);
      emitWithIndex(gen, OP_INVOKESTATIC_, uptimeRef);
      emitLocal(gen, LONG_OPS.loadShort, LONG_OPS.load, startTimeLocal);
      emit(gen, OP_LSUB);
      *stackNeed += 4;
      return;
    case CPK_PARAM:
      generateLoadParamCode(cls, &gen, parameter.index - 1, parameter.type, parameterTypes, slots, stackNeed);
      return;
    case CPK_PARAMS: generateLoadAllParamsCode(cls, &gen, parameterTypes, slots, stackNeed); return;
    default:
      if (handleMethodNamesCPK(parameter.kind, cls, method, gen, stackNeed)) return;
      failKind(parameter.kind);
  }
}

}  // namespace

int typeSize(const XStringImpl<char>& type) {
  if (type.length == 0 || type.text[0] == 'V') return 0;
  return isLongOrDouble(type) ? 2 : 1;
}

bool isJavaLangObject(const XStringImpl<char>& type) { return type == "Ljava/lang/Object;"; }

bool isReferenceType(const XStringImpl<char>& type) {
  char c = type.charAt(0);
  return c == 'L' || c == '[';
}

bool isLongOrDouble(const XStringImpl<char>& type) {
  char c = type.charAt(0);
  return c == 'J' || c == 'D';
}

bool containsThisCallbackParameter(const XVectorSafe<CallbackParameter>* list) {
  return list != nullptr && hasKind(list, CPK_THIS);
}

const char* getBoxedType(const XStringImpl<char>& type) {
  const Wrapper* wrapper = wrapperFor(type);
  return wrapper == nullptr ? "" : wrapper->className;
}

int getValueOfIndex(ClassFile* cls, const XStringImpl<char>& type) {
  const Wrapper* wrapper = wrapperFor(type);
  if (wrapper == nullptr) return -1;
  return cls->findOrCreateMethodRef(XStringImpl<char>(wrapper->className), XStringImpl<char>("valueOf"),
                                    XStringImpl<char>(wrapper->boxDescriptor));
}

int getPrimitiveValueIndex(ClassFile* cls, const XStringImpl<char>& type) {
  const Wrapper* wrapper = wrapperFor(type);
  if (wrapper == nullptr) return -1;
  return cls->findOrCreateMethodRef(XStringImpl<char>(wrapper->className), XStringImpl<char>(wrapper->unboxName),
                                    XStringImpl<char>(wrapper->unboxDescriptor));
}

void generateIntConstant(ByteCodeGenerator& gen, int value) {
  if (value >= -1 && value <= 5) {
    emit(gen, OP_ICONST_0 + value);
  } else if (value >= -128 && value <= 127) {
    emit(gen, OP_BIPUSH);
    emit(gen, value & 0xFF);
  } else {
    emit(gen, OP_SIPUSH);
    gen.pushShortValue(value);
  }
}

int generateVariableLoad(ByteCodeGenerator& gen, const XStringImpl<char>& type, int local) {
  const TypedOps& ops = valueOps(type);
  emitLocal(gen, ops.loadShort, ops.load, local);
  return ops.size;
}

void generateVariableStore(ByteCodeGenerator& gen, const XStringImpl<char>& type, int local) {
  const TypedOps& ops = valueOps(type);
  emitLocal(gen, ops.storeShort, ops.store, local);
}

int generateZeroLoad(ByteCodeGenerator& gen, const XStringImpl<char>& type) {
  const TypedOps& ops = valueOps(type);
  emit(gen, ops.zero);
  return ops.size;
}

int generateReturn(ByteCodeGenerator& gen, const XStringImpl<char>& type) {
  char c = type.charAt(0);
  if (c == 'V') {
    emit(gen, OP_RETURN_);
    return 0;
  }
  const TypedOps* ops = opsFor(c);
  if (ops == nullptr) failType("unexpected return type: ", type);
  emit(gen, ops->ret);
  return ops->size;
}

int generateLoadConvertedValueOrZero(ByteCodeGenerator& gen, const XStringImpl<char>& fromType,
                                     const XStringImpl<char>& toType, int local) {
  CF_CHECK(fromType.length > 0 && toType.length > 0, SOURCE);
  char from = fromType.text[0];
  char to = toType.text[0];
  bool intLike = from == 'I' || from == 'B' || from == 'C' || from == 'S';
  if (to == 'I' && intLike) return generateVariableLoad(gen, fromType, local);
  if (to == 'J' && intLike) {
    generateVariableLoad(gen, fromType, local);
    emit(gen, OP_I2L);
    return 2;
  }
  if (to == 'D' && from == 'F') {
    generateVariableLoad(gen, fromType, local);
    emit(gen, OP_F2D);
    return 2;
  }
  return generateZeroLoad(gen, toType);
}

void generateLoadParamCode(ClassFile* cls, ByteCodeGenerator* gen, int parameterNumber,
                           const XStringImpl<char>& callbackType, const TypeList* parameterTypes,
                           const SlotList* slots, int* stackNeed) {
  CF_CHECK_NOT_NULL(gen, SOURCE);
  CF_CHECK_NOT_NULL(parameterTypes, SOURCE);
  CF_CHECK_NOT_NULL(slots, SOURCE);
  CF_CHECK(parameterNumber >= 0, SOURCE);
  if (parameterNumber >= parameterTypes->length) {
    *stackNeed += generateZeroLoad(*gen, callbackType);
    return;
  }
  const XStringImpl<char>& type = parameterTypes->items[parameterNumber];
  int slot = (*slots)[parameterNumber];
  if (isJavaLangObject(callbackType)) {
    if (isReferenceType(type)) {
      emitLocal(*gen, REF_OPS.loadShort, REF_OPS.load, slot);
      *stackNeed += 1;
    } else {
      *stackNeed += generateVariableLoad(*gen, type, slot);
      emitBoxing(cls, *gen, type);
    }
  } else if (callbackType == type) {
    *stackNeed += generateVariableLoad(*gen, type, slot);
  } else {
    *stackNeed += generateLoadConvertedValueOrZero(*gen, type, callbackType, slot);
  }
}

void generateLoadAllParamsCode(ClassFile* cls, ByteCodeGenerator* gen, const TypeList* parameterTypes,
                               const SlotList* slots, int* stackNeed) {
  CF_CHECK_NOT_NULL(gen, SOURCE);
  CF_CHECK_NOT_NULL(parameterTypes, SOURCE);
  CF_CHECK_NOT_NULL(slots, SOURCE);
  int count = parameterTypes->length;
  generateIntConstant(*gen, count);
  emitWithIndex(*gen, OP_ANEWARRAY_, classConstant(cls, XStringImpl<char>("java/lang/Object")));
  *stackNeed += count == 0 ? 1 : 5;
  for (int i = 0; i < count; i++) {
    const XStringImpl<char>& type = parameterTypes->items[i];
    emit(*gen, OP_DUP_);
    generateIntConstant(*gen, i);
    if (isReferenceType(type)) {
      emitLocal(*gen, REF_OPS.loadShort, REF_OPS.load, (*slots)[i]);
    } else {
      generateVariableLoad(*gen, type, (*slots)[i]);
      emitBoxing(cls, *gen, type);
    }
    emit(*gen, OP_AASTORE);
  }
}

void generateStoreOutParamsCode(ClassFile* cls, ByteCodeGenerator& gen, const TypeList* parameterTypes,
                                const SlotList* slots, int arrayLocal) {
  CF_CHECK_NOT_NULL(parameterTypes, SOURCE);
  CF_CHECK_NOT_NULL(slots, SOURCE);
  for (int i = 0; i < parameterTypes->length; i++) {
    const XStringImpl<char>& type = parameterTypes->items[i];
    emitLocal(gen, REF_OPS.loadShort, REF_OPS.load, arrayLocal);
    generateIntConstant(gen, i);
    emit(gen, OP_AALOAD);
    if (isReferenceType(type)) {
      XStringImpl<char> name = type.text[0] == 'L' ? type.substring(1, type.length - 1) : type;
      emitWithIndex(gen, OP_CHECKCAST, classConstant(cls, name));
    } else {
      emitUnboxing(cls, gen, type);
    }
    generateVariableStore(gen, type, (*slots)[i]);
  }
}

bool handleMethodNamesCPK(CallbackParameterKind kind, ClassFile* cls, const MethodInfo* method,
                          ByteCodeGenerator& gen, int* stackNeed) {
  int index;
  switch (kind) {
    case CPK_METHOD_NAME: index = cls->findOrCreateStringInfo(method->getName()); break;
    case CPK_METHOD_SIGNATURE: index = cls->findOrCreateStringInfo(method->getDescriptor()); break;
    case CPK_METHOD_PARAMETER_TYPES:
      index = cls->findOrCreateStringInfo(SignatureUtil::convertMethodSignatureToParameters(method->getDescriptor()));
      break;
    case CPK_CLASS_REF:
      index = cls->getThisClass();
      // ldc of a class constant needs class files of version 49.
      if (cls->majorVersion < 49) cls->majorVersion = 49;
      break;
    default: return false;
  }
  emitLoadConstant(gen, index);
  *stackNeed += 1;
  return true;
}

void insertEntryCode(ClassFile* cls, CodeAttribute* code, ByteCodeGenerator& gen, const ProbeDescriptor* probe,
                     int onEnterRef, int onEnterResultLocal, int instanceOfClassIndex, const TypeList* parameterTypes,
                     const SlotList* slots, int* stackNeed, const MethodInfo* method,
                     const XStringImpl<char>& onEnterReturnType) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  const XVectorSafe<CallbackParameter>* parameters = probe->onEnterParameters;
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  bool test = instanceOfClassIndex != -1;
  if (test) {
    if (onEnterResultLocal != -1) {
      *stackNeed += generateZeroLoad(gen, onEnterReturnType);
      generateVariableStore(gen, onEnterReturnType, onEnterResultLocal);
    }
    emitInstanceOfTest(gen, method, instanceOfClassIndex, stackNeed);
  }
  int arrayLocal = -1;
  for (int i = 0; i < parameters->length; i++) {
    const CallbackParameter& parameter = parameters->items[i];
    switch (parameter.kind) {
      case CPK_THIS:
        emitThis(gen, method, instanceOfClassIndex);
        *stackNeed += 2;
        break;
      case CPK_PARAMS:
        generateLoadAllParamsCode(cls, &gen, parameterTypes, slots, stackNeed);
        if (parameter.out) {
          arrayLocal = addUntypedLocal(code, XStringImpl<char>("[Ljava/lang/Object;"));
          *stackNeed += 1;
          emit(gen, OP_DUP_);
          emitLocal(gen, REF_OPS.storeShort, REF_OPS.store, arrayLocal);
        }
        break;
      case CPK_PARAM:
        generateLoadParamCode(cls, &gen, parameter.index - 1, parameter.type, parameterTypes, slots, stackNeed);
        break;
      default:
        if (!handleMethodNamesCPK(parameter.kind, cls, method, gen, stackNeed)) failKind(parameter.kind);
    }
  }
  emitWithIndex(gen, OP_INVOKESTATIC_, onEnterRef);
  if (onEnterResultLocal == -1) {
    int size = typeSize(onEnterReturnType);
    if (size == 2) emit(gen, OP_POP2);
    if (size == 1) emit(gen, OP_POP_);
  } else {
    generateVariableStore(gen, onEnterReturnType, onEnterResultLocal);
  }
  if (arrayLocal != -1) {
    generateStoreOutParamsCode(cls, gen, parameterTypes, slots, arrayLocal);
    emit(gen, OP_ACONST_NULL);
    emitLocal(gen, REF_OPS.storeShort, REF_OPS.store, arrayLocal);
  }
  if (test) gen.if_end();
}

void insertOnReturnCode(ClassFile* cls, CodeAttribute* code, ByteCodeGenerator& gen, const ProbeDescriptor* probe,
                        int returnRef, int onEnterResultLocal, int uptimeRef, int startTimeLocal,
                        int instanceOfClassIndex, const TypeList* parameterTypes, const SlotList* slots,
                        const XStringImpl<char>& methodReturnType, int* stackNeed, const MethodInfo* method,
                        bool containsSwitch, const XStringImpl<char>& onEnterReturnType) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  const XVectorSafe<CallbackParameter>* parameters = probe->onReturnParameters;
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  const XStringImpl<char>& callbackType = probe->callbackReturnType;
  bool test = instanceOfClassIndex != -1;
  bool isVoid = methodReturnType == "V";
  if (test) emitInstanceOfTest(gen, method, instanceOfClassIndex, stackNeed);
  int valueLocal = -1;
  if (!isVoid) {
    int size = typeSize(methodReturnType);
    if (hasKind(parameters, CPK_RETURN_VALUE)) {
      if (callbackType.length == 0) {
        emit(gen, size == 2 ? OP_DUP2 : OP_DUP_);
        *stackNeed += size;
      }
      valueLocal = addUntypedLocal(code, methodReturnType);
      generateVariableStore(gen, methodReturnType, valueLocal);
      *stackNeed += size;
    } else if (callbackType.length != 0) {
      // The callback's result replaces the value.
      emit(gen, size == 2 ? OP_POP2 : OP_POP_);
    } else {
      // The value stays under the arguments.
      *stackNeed += size;
    }
  }
  for (int i = 0; i < parameters->length; i++) {
    const CallbackParameter& parameter = parameters->items[i];
    if (parameter.kind == CPK_RETURN_VALUE) {
      if (isVoid) {
        *stackNeed += generateZeroLoad(gen, parameter.type);
        continue;
      }
      CF_CHECK(valueLocal != -1, SOURCE);
      if (isJavaLangObject(parameter.type)) {
        generateVariableLoad(gen, methodReturnType, valueLocal);
        if (!isReferenceType(methodReturnType)) emitBoxing(cls, gen, methodReturnType);
      } else if (parameter.type == methodReturnType) {
        generateVariableLoad(gen, methodReturnType, valueLocal);
      } else {
        generateLoadConvertedValueOrZero(gen, methodReturnType, parameter.type, valueLocal);
      }
    } else if (parameter.kind == CPK_THROWN_EXCEPTION) {
      *stackNeed += generateZeroLoad(gen, parameter.type);
    } else {
      emitExitParameter(cls, gen, parameter, onEnterResultLocal, uptimeRef, startTimeLocal, instanceOfClassIndex,
                        parameterTypes, slots, stackNeed, method, onEnterReturnType);
    }
  }
  emitWithIndex(gen, OP_INVOKESTATIC_, returnRef);
  if (test) gen.if_end();
  while (containsSwitch && gen.bytes.length % 4 != 0) emit(gen, OP_NOP);
}

int insertOnExceptionCode(ClassFile* cls, CodeAttribute* code, ByteCodeGenerator& gen, const ProbeDescriptor* probe,
                          int exceptionRef, int onEnterResultLocal, int uptimeRef, int startTimeLocal,
                          int instanceOfClassIndex, const TypeList* parameterTypes, const SlotList* slots,
                          int* stackNeed, const MethodInfo* method, bool containsSwitch,
                          const XStringImpl<char>& onEnterReturnType) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  const XVectorSafe<CallbackParameter>* parameters = probe->onExceptionParameters;
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  bool discard = probe->discardThrownException;
  const XStringImpl<char>& callbackType = probe->callbackReturnType;
  bool test = instanceOfClassIndex != -1;
  if (test) emitInstanceOfTest(gen, method, instanceOfClassIndex, stackNeed);
  *stackNeed += 1;
  int exceptionLocal = -1;
  if (hasKind(parameters, CPK_THROWN_EXCEPTION)) {
    if (!discard) {
      emit(gen, OP_DUP_);
      *stackNeed += 1;
    }
    exceptionLocal = addUntypedLocal(code, XStringImpl<char>("Ljava/lang/Throwable;"));
    emitLocal(gen, REF_OPS.storeShort, REF_OPS.store, exceptionLocal);
  } else if (discard) {
    emit(gen, OP_POP_);
  }
  for (int i = 0; i < parameters->length; i++) {
    const CallbackParameter& parameter = parameters->items[i];
    if (parameter.kind == CPK_THROWN_EXCEPTION) {
      emitLocal(gen, REF_OPS.loadShort, REF_OPS.load, exceptionLocal);
    } else if (parameter.kind == CPK_RETURN_VALUE) {
      *stackNeed += generateZeroLoad(gen, parameter.type);
    } else {
      emitExitParameter(cls, gen, parameter, onEnterResultLocal, uptimeRef, startTimeLocal, instanceOfClassIndex,
                        parameterTypes, slots, stackNeed, method, onEnterReturnType);
    }
  }
  int resultSize = typeSize(callbackType);
  if (containsSwitch) {
    // What follows: the call, the return or pop of the result, the rethrow.
    int tail = 3;
    if (discard || resultSize > 0) tail += 1;
    if (test || !discard) tail += 1;
    while ((gen.bytes.length + tail) % 4 != 0) emit(gen, OP_NOP);
  }
  emitWithIndex(gen, OP_INVOKESTATIC_, exceptionRef);
  if (discard) {
    if (callbackType.length == 0) {
      emit(gen, OP_RETURN_);
    } else {
      generateReturn(gen, callbackType);
    }
  } else if (resultSize == 2) {
    emit(gen, OP_POP2);
  } else if (resultSize == 1) {
    emit(gen, OP_POP_);
  }
  if (*stackNeed < resultSize) *stackNeed = resultSize;
  if (test) {
    gen.if_end();
    emit(gen, OP_ATHROW_);
  } else if (!discard) {
    emit(gen, OP_ATHROW_);
  }
  return gen.bytes.length;
}

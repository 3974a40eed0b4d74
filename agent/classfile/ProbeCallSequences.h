// The bytecode that calls a probe's callbacks: the entry sequence, the
// sequence placed before each return instruction and the body of the
// catch-all handler, each feeding the callback's parameters by their kind;
// and the typed instructions (loads, stores, zero constants, returns,
// boxing, unboxing, widening) that the neutral callback bodies reuse.
// Types are descriptors classified by their first character. Every stack
// need is added to *stackNeed; the caller raises max_stack to it.
#pragma once

#include "classfile/ByteCodeGenerator.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"
#include "probes/CallbackParameter.h"

class ClassFile;
class CodeAttribute;
class MethodInfo;
class ProbeDescriptor;

typedef XVectorSafe<XStringImpl<char> > TypeList;

// Thrown by the sequences when a new local would pass slot 32767; the
// method rewriter then leaves the method as it was.
struct ProbeLocalsExhausted {};
typedef XVector<int, 10> SlotList;

// Appends the entry sequence that calls onEnter (slots: the entry slots).
void insertEntryCode(ClassFile* cls, CodeAttribute* code, ByteCodeGenerator& gen, const ProbeDescriptor* probe,
                     int onEnterRef, int onEnterResultLocal, int instanceOfClassIndex, const TypeList* parameterTypes,
                     const SlotList* slots, int* stackNeed, const MethodInfo* method,
                     const XStringImpl<char>& onEnterReturnType);
// Appends the sequence run with the method's return value on the stack; it
// leaves a value of the method's return type for the return that follows.
void insertOnReturnCode(ClassFile* cls, CodeAttribute* code, ByteCodeGenerator& gen, const ProbeDescriptor* probe,
                        int returnRef, int onEnterResultLocal, int uptimeRef, int startTimeLocal,
                        int instanceOfClassIndex, const TypeList* parameterTypes, const SlotList* slots,
                        const XStringImpl<char>& methodReturnType, int* stackNeed, const MethodInfo* method,
                        bool containsSwitch, const XStringImpl<char>& onEnterReturnType);
// Appends the handler body, run with the thrown exception on the stack;
// returns the generator's length.
int insertOnExceptionCode(ClassFile* cls, CodeAttribute* code, ByteCodeGenerator& gen, const ProbeDescriptor* probe,
                          int exceptionRef, int onEnterResultLocal, int uptimeRef, int startTimeLocal,
                          int instanceOfClassIndex, const TypeList* parameterTypes, const SlotList* slots,
                          int* stackNeed, const MethodInfo* method, bool containsSwitch,
                          const XStringImpl<char>& onEnterReturnType);

// Pushes method parameter parameterNumber (0-based) as callbackType: boxed,
// widened, or the zero of callbackType when it cannot be converted or does
// not exist.
void generateLoadParamCode(ClassFile* cls, ByteCodeGenerator* gen, int parameterNumber,
                           const XStringImpl<char>& callbackType, const TypeList* parameterTypes,
                           const SlotList* slots, int* stackNeed);
// Pushes a new Object[] of all parameters, primitives boxed.
void generateLoadAllParamsCode(ClassFile* cls, ByteCodeGenerator* gen, const TypeList* parameterTypes,
                               const SlotList* slots, int* stackNeed);
// Stores the elements of the Object[] in arrayLocal back into the parameters.
void generateStoreOutParamsCode(ClassFile* cls, ByteCodeGenerator& gen, const TypeList* parameterTypes,
                                const SlotList* slots, int arrayLocal);
// Pushes the constant of MethodName, MethodSignature, MethodParameterTypes
// or ClassRef; false (nothing emitted) for other kinds.
bool handleMethodNamesCPK(CallbackParameterKind kind, ClassFile* cls, const MethodInfo* method,
                          ByteCodeGenerator& gen, int* stackNeed);

// Typed instructions; each returns the size of the value it handles.
int generateVariableLoad(ByteCodeGenerator& gen, const XStringImpl<char>& type, int local);
void generateVariableStore(ByteCodeGenerator& gen, const XStringImpl<char>& type, int local);
int generateZeroLoad(ByteCodeGenerator& gen, const XStringImpl<char>& type);
int generateReturn(ByteCodeGenerator& gen, const XStringImpl<char>& type);
// Loads local as toType when a widening from fromType allows it, else
// pushes the zero of toType; returns the pushed size.
int generateLoadConvertedValueOrZero(ByteCodeGenerator& gen, const XStringImpl<char>& fromType,
                                     const XStringImpl<char>& toType, int local);

// Pool index of the wrapper's valueOf, or of its xxxValue; -1 for
// non-primitive types.
int getValueOfIndex(ClassFile* cls, const XStringImpl<char>& type);
int getPrimitiveValueIndex(ClassFile* cls, const XStringImpl<char>& type);
// Internal name of the wrapper class, "" for non-primitive types.
const char* getBoxedType(const XStringImpl<char>& type);

bool isJavaLangObject(const XStringImpl<char>& type);
bool isReferenceType(const XStringImpl<char>& type);
bool isLongOrDouble(const XStringImpl<char>& type);
bool containsThisCallbackParameter(const XVectorSafe<CallbackParameter>* list);

// Pushes an int constant in the shortest form.
void generateIntConstant(ByteCodeGenerator& gen, int value);
// Size in slots of a value of the type: 2 for J and D, 0 for V, else 1.
int typeSize(const XStringImpl<char>& type);

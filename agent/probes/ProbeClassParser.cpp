// Probe class parsing: one class file into a ProbeDescriptor, or into error
// texts naming every rule the class breaks; see Probes.h.
#include <cstring>

#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/MethodInfo.h"
#include "classfile/SignatureUtil.h"
#include "foundation/DataInput.h"
#include "foundation/Logger.h"
#include "probes/Probes.h"

static const char* const SOURCE = "Probes";

namespace {

// Deletes what it holds when the parsing leaves early, also by an exception.
template <class T>
class Owned {
 public:
  explicit Owned(T* pointer = nullptr) : myPointer(pointer) {}
  ~Owned() { delete myPointer; }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  T* get() const { return myPointer; }
  T* operator->() const { return myPointer; }
  void reset(T* pointer) {
    delete myPointer;
    myPointer = pointer;
  }
  T* release() {
    T* pointer = myPointer;
    myPointer = nullptr;
    return pointer;
  }

 private:
  T* myPointer;
};

typedef XVectorSafe<CallbackParameter> ParameterList;

bool sameBytes(const XStringImpl<char>& a, const char* b) {
  int length = static_cast<int>(std::strlen(b));
  return a.length == length && std::memcmp(a.text, b, length) == 0;
}

bool sameBytes(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

bool isTrimmed(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 1 && byte <= 32;
}

XStringImpl<char> trimmed(const XStringImpl<char>& text) {
  int from = 0;
  int to = text.length;
  while (from < to && isTrimmed(text.text[from])) from++;
  while (to > from && isTrimmed(text.text[to - 1])) to--;
  return text.substring(from, to);
}

XStringImpl<char> returnTypeOf(const MethodInfo* method) {
  return method == nullptr ? XStringImpl<char>() : method->getReturnType();
}

bool hasKind(const ParameterList* list, CallbackParameterKind kind) {
  if (list == nullptr) return false;
  for (int i = 0; i < list->length; i++) {
    if (list->items[i].kind == kind) return true;
  }
  return false;
}

// The callback by name; an overload ends the parsing with its error.
bool findCallback(ClassFile* classFile, const char* name, const XStringImpl<char>& className,
                  ProbeCreationResult* result, MethodInfo** callback) {
  bool several = false;
  *callback = classFile->findFirstMethod(XStringImpl<char>(name), &several);
  if (!several) return true;
  result->addError(className, XStringImpl<char>("more than one method ") + name + "()");
  return false;
}

// The rules on which callbacks may be combined; empty when they hold.
const char* combinationError(bool e, bool r, bool u, bool x, bool discard) {
  bool enterOrReturn = e || r;
  if (enterOrReturn && u && x) return "onExit() and onUncaughtException() callbacks cannot be used together";
  if (enterOrReturn && r && x) return "onExit() and onReturn() callbacks cannot be used together";
  if (enterOrReturn && discard && !u && !x) {
    return "@DiscardThrownException annotation can be used only when onExit() or onUncaughtException() callback "
           "is present";
  }
  if (!e && !r && !u && !x) return "no callbacks found (onEnter(), onExit(), onReturn() or onUncaughtException())";
  if (!enterOrReturn && u && x) return "onExit() and onUncaughtException() callbacks cannot be used together";
  return nullptr;
}

// Adds every valid method pattern to the descriptor and an error for each
// other one; true when an accepted pattern's class part is exactly "*".
bool addMethodPatterns(ProbeDescriptor* descriptor, const XVectorSafe<XStringImpl<char> >& patterns,
                       const XStringImpl<char>& className, ProbeCreationResult* result) {
  bool anyClass = false;
  for (int i = 0; i < patterns.length; i++) {
    XStringImpl<char> pattern = trimmed(patterns[i]);
    bool exclude = pattern.length > 0 && pattern.text[0] == '-';
    if (exclude) pattern = pattern.substring(1, pattern.length);
    XStringImpl<char> classPattern;
    XStringImpl<char> methodPattern;
    XStringImpl<char> parameterPattern;
    XStringImpl<char> returnTypePattern;
    XStringImpl<char> classAnnotation;
    XStringImpl<char> methodAnnotation;
    XStringImpl<char> error = SignatureUtil::parseMethodPattern(pattern, classPattern, methodPattern, parameterPattern,
                                                                returnTypePattern, classAnnotation, methodAnnotation);
    if (error.length != 0) {
      result->addError(className, error);
      continue;
    }
    if (sameBytes(classPattern, "*")) anyClass = true;
    descriptor->addMethodPattern(classPattern, methodPattern, parameterPattern, returnTypePattern, classAnnotation,
                                 methodAnnotation, exclude);
  }
  return anyClass;
}

// Whether the call sequences pass a value of the method's type (Java name)
// to a callback parameter of this type: anything else arrives as 0 or null.
bool callbackTakes(const XStringImpl<char>& callbackType, const XStringImpl<char>& methodType) {
  if (sameBytes(callbackType, methodType) || sameBytes(callbackType, "java.lang.Object")) return true;
  bool intLike = sameBytes(methodType, "int") || sameBytes(methodType, "byte") || sameBytes(methodType, "char") ||
                 sameBytes(methodType, "short");
  if (intLike && (sameBytes(callbackType, "int") || sameBytes(callbackType, "long"))) return true;
  return sameBytes(methodType, "float") && sameBytes(callbackType, "double");
}

bool hasWildcard(const XStringImpl<char>& text) { return text.indexOf("*") >= 0; }

// A callback's @Param and @ReturnValue parameters against a method pattern
// that spells the types out: a mismatch would silently pass 0 or null.
void checkFit(const XStringImpl<char>& className, const MethodInfo* callback, const ParameterList* parameters,
              const ProbeDescriptor* descriptor, int pattern, ProbeCreationResult* result) {
  if (callback == nullptr || parameters == nullptr) return;
  const XStringImpl<char>& parameterPattern = descriptor->parameterPatterns[pattern];
  const XStringImpl<char>& returnPattern = descriptor->returnTypePatterns[pattern];
  XStringImpl<char> shown = descriptor->classPatterns[pattern] + ":" + descriptor->methodPatterns[pattern] +
                            parameterPattern;
  if (!sameBytes(returnPattern, "*")) shown = shown + " " + returnPattern;
  XVectorSafe<XStringImpl<char> > types;
  if (parameterPattern.length > 2) {
    parameterPattern.substring(1, parameterPattern.length - 1).split(", ", types);
  }
  for (int p = 0; p < parameters->length; p++) {
    const CallbackParameter& parameter = parameters->items[p];
    XStringImpl<char> type = SignatureUtil::convertClassSignatureToFullName(parameter.type.text);
    if (parameter.kind == CPK_PARAM && !hasWildcard(parameterPattern)) {
      XStringImpl<char> param = XStringImpl<char>("@Param(") + XStringImpl<char>(parameter.index) + ")";
      if (parameter.index > types.length) {
        result->addError(className, callback->getName(), p,
                         param + " names no parameter of method pattern " + shown);
      } else if (!callbackTakes(type, types[parameter.index - 1])) {
        result->addError(className, callback->getName(), p,
                         XStringImpl<char>("type ") + type + " cannot take " + param + " of method pattern " +
                             shown + ", a " + types[parameter.index - 1] + "; use that type or java.lang.Object");
      }
    } else if (parameter.kind == CPK_RETURN_VALUE && !hasWildcard(returnPattern) &&
               !sameBytes(returnPattern, "void") && !callbackTakes(type, returnPattern)) {
      result->addError(className, callback->getName(), p,
                       XStringImpl<char>("type ") + type + " cannot take @ReturnValue of method pattern " + shown +
                           ", a " + returnPattern + "; use that type or java.lang.Object");
    }
  }
}

void addLinked(ProbeDescriptor* descriptor, const XStringImpl<char>& name, const XStringImpl<char>& role) {
  for (int i = 0; i < descriptor->linkedClasses.length; i++) {
    if (sameBytes(descriptor->linkedClasses[i], name)) return;
  }
  descriptor->linkedClasses.push(name);
  descriptor->linkedRoles.push(role);
}

// The class names in a method descriptor (array elements included).
void addDescriptorClasses(ProbeDescriptor* descriptor, const XStringImpl<char>& methodDescriptor,
                          const XStringImpl<char>& role) {
  for (int i = 0; i < methodDescriptor.length; i++) {
    if (methodDescriptor.text[i] != 'L') continue;
    int end = i + 1;
    while (end < methodDescriptor.length && methodDescriptor.text[end] != ';') end++;
    addLinked(descriptor, methodDescriptor.substring(i + 1, end), role);
    i = end;
  }
}

// What the JVM must resolve to load and verify the probe class: a class
// that cannot be found there breaks every call woven to the probe.
void collectLinkedClasses(const ClassFile* classFile, MethodInfo* const* callbacks, int callbackCount,
                          ProbeDescriptor* descriptor) {
  const XStringImpl<char>* superName = classFile->getSuperClassSignature();
  if (superName != nullptr) addLinked(descriptor, *superName, "its superclass");
  XVectorSafe<XStringImpl<char> > interfaces;
  classFile->fillInterfaceNames(&interfaces);
  for (int i = 0; i < interfaces.length; i++) addLinked(descriptor, interfaces[i], "an interface it implements");
  for (int c = 0; c < callbackCount; c++) {
    const MethodInfo* callback = callbacks[c];
    if (callback == nullptr) continue;
    XStringImpl<char> name = callback->getName();
    addDescriptorClasses(descriptor, callback->getDescriptor(), XStringImpl<char>("the signature of ") + name);
    XVectorSafe<XStringImpl<char> > thrown;
    callback->fillExceptions(&thrown);
    for (int i = 0; i < thrown.length; i++) {
      addLinked(descriptor, thrown[i], XStringImpl<char>("the throws clause of ") + name);
    }
  }
  // The verifier resolves the catch types of every method of the class.
  const XVector<MethodInfo*, 10>& methods = classFile->getMethods();
  for (int m = 0; m < methods.length; m++) {
    const CodeAttribute* code = methods.items[m]->getCodeAttribute();
    if (code == nullptr) continue;
    for (int e = 0; e < code->exceptionTable.length; e++) {
      int catchType = code->exceptionTable.items[e]->catchType;
      if (catchType == 0) continue;
      addLinked(descriptor, classFile->getConstantClassSignature(catchType),
                XStringImpl<char>("a catch clause of ") + methods.items[m]->getName());
    }
  }
}

}  // namespace

XVectorSafe<CallbackParameter>* createCallbackParameters(const XStringImpl<char>& className, const MethodInfo* callback,
                                                         const MethodInfo* onEnter, XStringImpl<char>& instanceOf,
                                                         bool hasInstanceOf, ProbeCreationResult* result,
                                                         bool discard) {
  if (callback == nullptr) return nullptr;
  if (result == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  const XStringImpl<char>& name = callback->getName();
  bool isEnter = sameBytes(name, "onEnter");
  bool acceptsReturnValue = sameBytes(name, "onReturn") || sameBytes(name, "onExit");
  bool acceptsThrown = sameBytes(name, "onUncaughtException") || sameBytes(name, "onExit");
  if (!isEnter && !acceptsReturnValue && !acceptsThrown) Logger::error("assertion failed", SOURCE, __LINE__);

  Owned<ParameterList> parameters(new ParameterList());
  callback->fillCallbackParameters(parameters.get());
  XStringImpl<char> onEnterReturnType = returnTypeOf(onEnter);
  bool seenParams = false;
  bool seenThis = false;
  bool seenThrown = false;
  bool seenOnEnterResult = false;
  bool seenMethodTime = false;
  for (int p = 0; p < parameters->length; p++) {
    const CallbackParameter& parameter = parameters->items[p];
    const XStringImpl<char>& type = parameter.type;
    if (type.length == 0) Logger::error("assertion failed", SOURCE, __LINE__);
    if (parameter.kind == CPK_NONE) {
      result->addError(className, name, p, "parameter must be annotated");
      continue;
    }
    if (parameter.kind == CPK_SEVERAL) {
      result->addError(className, name, p, "more than 1 callback annotation");
      continue;
    }
    if (parameter.out && !(parameter.kind == CPK_PARAMS && isEnter)) {
      result->addError(className, name, p,
                       parameter.kind == CPK_PARAMS ? "@Out must be used only in onEnter()"
                                                    : "@Out must be used only with @Params");
      continue;
    }
    switch (parameter.kind) {
      case CPK_PARAM:
        if (parameter.index < 1) {
          result->addError(className, name, p, "invalid @Param annotation: index must be 1 or greater");
        }
        break;
      case CPK_PARAMS:
        if (!sameBytes(type, "[Ljava/lang/Object;")) {
          result->addError(className, name, p, "@Params must be Object[]");
        } else if (seenParams) {
          result->addError(className, name, p, "parameter with @Params annotation already exists");
        } else {
          seenParams = true;
        }
        break;
      case CPK_THIS: {
        if (seenThis) result->addError(className, name, p, "parameter with @This annotation already exists");
        seenThis = true;
        if (type.text[0] != 'L') {
          result->addError(className, name, p, "@This must be a reference type");
          break;
        }
        XStringImpl<char> thisClass = type.substring(1, type.length - 1);
        if (instanceOf.length == 0) instanceOf = thisClass;
        if (hasInstanceOf) {
          if (!sameBytes(thisClass, "java/lang/Object")) {
            result->addError(className, name, p,
                             "in probes annotated with @InstanceOf, parameters annotated with @This must be of type "
                             "java.lang.Object");
          }
        } else if (!sameBytes(thisClass, instanceOf)) {
          result->addError(className, name, p,
                           "parameters with @This annotation must have the same types in all callbacks");
        }
        break;
      }
      case CPK_RETURN_VALUE:
        if (!acceptsReturnValue) {
          result->addError(className, name, p, "@ReturnValue is only allowed in onReturn() and onExit()");
        }
        break;
      case CPK_THROWN_EXCEPTION:
        if (!acceptsThrown) {
          result->addError(className, name, p,
                           "@ThrownException is only allowed in onUncaughtException() and onExit()");
        } else if (!sameBytes(type, "Ljava/lang/Throwable;")) {
          result->addError(className, name, p, "parameter annotated with @ThrownException must be java.lang.Throwable");
        } else if (seenThrown) {
          result->addError(className, name, p, "parameter with @ThrownException annotation already exists");
        } else {
          seenThrown = true;
        }
        break;
      case CPK_ON_ENTER_RESULT:
        if (isEnter) {
          result->addError(className, name, p, "@OnEnterResult is not allowed in onEnter()");
        } else if (onEnter == nullptr) {
          result->addError(className, name, p, "@OnEnterResult cannot be used unless you define onEnter()");
        } else if (!sameBytes(type, onEnterReturnType)) {
          result->addError(className, name, p,
                           "type of parameter annotated with @OnEnterResult and onEnter() return type must be the "
                           "same");
        } else if (seenOnEnterResult) {
          result->addError(className, name, p, "parameter with @OnEnterResult annotation already exists");
        } else {
          seenOnEnterResult = true;
        }
        break;
      case CPK_METHOD_TIME_MS:
        if (isEnter) {
          result->addError(className, name, p, "@MethodTimeMs is not allowed in onEnter()");
        } else if (!sameBytes(type, "J")) {
          result->addError(className, name, p, "parameter annotated with @MethodTimeMs must be long");
        } else if (seenMethodTime) {
          result->addError(className, name, p, "parameter with @MethodTimeMs annotation already exists");
        } else {
          seenMethodTime = true;
        }
        break;
      case CPK_METHOD_NAME:
      case CPK_METHOD_SIGNATURE:
      case CPK_METHOD_PARAMETER_TYPES:
        if (!sameBytes(type, "Ljava/lang/String;")) {
          result->addError(className, name, p,
                           "parameters annotated with @MethodName and @MethodSignature must be of type "
                           "java.lang.String");
        }
        break;
      case CPK_CLASS_REF:
        if (!sameBytes(type, "Ljava/lang/Class;")) {
          result->addError(className, name, p, "parameter annotated with @ClassRef must be of type java.lang.Class");
        }
        break;
      default:
        Logger::error(XStringImpl<char>("unexpected callback parameter kind: ") +
                          XStringImpl<char>(static_cast<int>(parameter.kind)),
                      SOURCE, __LINE__);
    }
  }
  if (acceptsThrown && discard && !seenThrown) {
    result->addError(className, name, "parameter with @ThrownException annotation is required but not found");
  }
  if (!result->isOK()) return nullptr;
  return parameters.release();
}

void Probes::createProbeDescriptor(const XVector<unsigned char, 10>* bytes, PROBE_STATUS status,
                                   ProbeCreationResult* result, XStringImpl<char>* internalName) {
  if (bytes == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (result == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  DataInput in(*bytes);
  Owned<ClassFile> classFile(new ClassFile(in));
  if (classFile->isBroken()) {
    result->addError("invalid class file");
    return;
  }
  XVectorSafe<XStringImpl<char> > patterns;
  XVectorSafe<XStringImpl<char> > retransformIfInstanceOf;
  XStringImpl<char> instanceOf;
  bool discard = false;
  classFile->fillMethodPatterns(&patterns, instanceOf, &retransformIfInstanceOf, &discard);
  const XStringImpl<char>& internal = classFile->getSignature();
  if (internalName != nullptr) *internalName = internal;
  XStringImpl<char> className = dottedClassName(internal);
  result->scannedClasses.push(className);
  classFile->fillInnerClassNames(&result->innerClassNames);
  if (patterns.length == 0) return;

  if ((classFile->getAccessFlags() & 0x0001) == 0) {
    result->addError(className, "class must be public");
    return;
  }
  MethodInfo* onEnter;
  MethodInfo* onReturn;
  MethodInfo* onUncaught;
  MethodInfo* onExit;
  MethodInfo* unsupported;
  if (!findCallback(classFile.get(), "onEnter", className, result, &onEnter)) return;
  if (!findCallback(classFile.get(), "onReturn", className, result, &onReturn)) return;
  if (!findCallback(classFile.get(), "onUncaughtException", className, result, &onUncaught)) return;
  bool several = false;
  unsupported = classFile->findFirstMethod(XStringImpl<char>("onUncaughtExceptionExt"), &several);
  if (unsupported != nullptr) {
    result->addError(className,
                     "onUncaughtExceptionExt() callback is not supported: use @DiscardThrownException annotation "
                     "with either onExit() or onUncaughtException()");
    return;
  }
  if (!findCallback(classFile.get(), "onExit", className, result, &onExit)) return;

  const char* combination = combinationError(onEnter != nullptr, onReturn != nullptr, onUncaught != nullptr,
                                             onExit != nullptr, discard);
  if (combination != nullptr) {
    result->addError(className, combination);
    return;
  }
  if (!discard && onUncaught != nullptr && !onUncaught->isVoid()) {
    result->addError(className, "onUncaughtException() callback must be void unless @DiscardThrownException "
                                "annotation is present");
    return;
  }

  // The type the value-returning callbacks return, and whether the return
  // slot is one of them.
  XStringImpl<char> callbackReturnType;
  bool returnSlotReturnsValue = false;
  if (onExit != nullptr) {
    callbackReturnType = onExit->getReturnType();
    returnSlotReturnsValue = !sameBytes(callbackReturnType, "V");
  } else {
    XStringImpl<char> returnType = returnTypeOf(onReturn);
    XStringImpl<char> uncaughtType = discard ? returnTypeOf(onUncaught) : XStringImpl<char>();
    if (returnType.length != 0 && !sameBytes(returnType, "V")) {
      callbackReturnType = returnType;
      returnSlotReturnsValue = true;
    } else if (uncaughtType.length != 0) {
      callbackReturnType = uncaughtType;
    }
    if (returnType.length != 0 && uncaughtType.length != 0 && !sameBytes(returnType, uncaughtType) &&
        !sameBytes(returnType, "V")) {
      result->addError(className, "onUncaughtException() and onReturn() callback return types are different");
    }
  }
  if (sameBytes(callbackReturnType, "V")) callbackReturnType = XStringImpl<char>();

  MethodInfo* callbacks[] = {onEnter, onReturn, onUncaught, onExit};
  for (MethodInfo* callback : callbacks) {
    if (callback != nullptr && !(callback->isPublic() && callback->isStatic())) {
      result->addError(className, callback->getName(), "callback must be public static");
    }
  }
  if (onEnter != nullptr && onExit == nullptr) {
    if (onReturn != nullptr && onUncaught == nullptr) {
      Logger::message(XStringImpl<char>("warning: probe class ") + className +
                      ": onEnter() and onReturn() without onUncaughtException(); consider using onExit()");
    }
    if (onUncaught != nullptr && onReturn == nullptr) {
      Logger::message(XStringImpl<char>("warning: probe class ") + className +
                      ": onEnter() and onUncaughtException() without onReturn(); consider using onExit()");
    }
  }

  MethodInfo* returnSlot = onExit != nullptr ? onExit : onReturn;
  MethodInfo* exceptionSlot = onExit != nullptr ? onExit : onUncaught;
  bool hasInstanceOf = instanceOf.length != 0;
  Owned<ParameterList> enterParameters(
      createCallbackParameters(className, onEnter, nullptr, instanceOf, hasInstanceOf, result, false));
  Owned<ParameterList> returnParameters(
      createCallbackParameters(className, returnSlot, onEnter, instanceOf, hasInstanceOf, result, discard));
  Owned<ParameterList> exceptionParameters(
      createCallbackParameters(className, exceptionSlot, onEnter, instanceOf, hasInstanceOf, result, discard));
  if (sameBytes(instanceOf, "java/lang/Object")) instanceOf = XStringImpl<char>();
  if (!result->isOK()) return;

  XVectorSafe<XStringImpl<char> > exceptions;
  MethodInfo* slots[] = {onEnter, returnSlot, exceptionSlot};
  ParameterList* lists[] = {enterParameters.get(), returnParameters.get(), exceptionParameters.get()};
  for (int i = 0; i < 3; i++) {
    if (slots[i] == nullptr) continue;
    if (lists[i] == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
    slots[i]->fillExceptions(&exceptions);
  }
  if (returnSlotReturnsValue) {
    if (returnParameters.get() == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
    bool found = false;
    for (int i = 0; i < returnParameters->length && !found; i++) {
      const CallbackParameter& parameter = returnParameters->items[i];
      found = parameter.kind == CPK_RETURN_VALUE && sameBytes(parameter.type, callbackReturnType);
    }
    if (!found) {
      result->addError(className, returnSlot->getName(),
                       "parameter with @ReturnValue annotation and matching return type is required but not found");
    }
  }
  bool onEnterResultUsed = false;
  if (onEnter != nullptr && !onEnter->isVoid()) {
    if (hasKind(returnParameters.get(), CPK_ON_ENTER_RESULT) ||
        hasKind(exceptionParameters.get(), CPK_ON_ENTER_RESULT)) {
      onEnterResultUsed = true;
    } else {
      result->addError(className,
                       "onEnter()'s return value is not used; either use it via @OnEnterResult or make onEnter() void");
    }
  }
  bool methodTimeUsed = hasKind(returnParameters.get(), CPK_METHOD_TIME_MS) ||
                        hasKind(exceptionParameters.get(), CPK_METHOD_TIME_MS);
  if (!result->isOK()) return;

  TopProbe* topProbe = findOrCreateTopProbe(className);
  XStringImpl<char> none;
  Owned<ProbeDescriptor> descriptor(new ProbeDescriptor(
      internal, onEnter != nullptr ? onEnter->getDescriptor() : none,
      returnSlot != nullptr ? returnSlot->getDescriptor() : none,
      exceptionSlot != nullptr ? exceptionSlot->getDescriptor() : none, enterParameters.get(), returnParameters.get(),
      exceptionParameters.get(), onEnterResultUsed, methodTimeUsed, discard, callbackReturnType, instanceOf,
      &exceptions, topProbe, onExit != nullptr));
  enterParameters.release();
  returnParameters.release();
  exceptionParameters.release();
  descriptor->status = status;

  if (instanceOf.length != 0) descriptor->instanceOfClasses.push(dottedClassName(instanceOf));
  for (int i = 0; i < retransformIfInstanceOf.length; i++) {
    descriptor->instanceOfClasses.push(trimmed(retransformIfInstanceOf[i]));
  }

  collectLinkedClasses(classFile.get(), callbacks, 4, descriptor.get());
  for (int i = 0; i < bytes->length; i++) descriptor->classBytes.push(bytes->items[i]);

  bool anyClass = addMethodPatterns(descriptor.get(), patterns, className, result);
  for (int i = 0; i < descriptor->classPatterns.length; i++) {
    if (descriptor->excludePatterns.get(i)) continue;
    checkFit(className, onEnter, descriptor->onEnterParameters, descriptor.get(), i, result);
    checkFit(className, returnSlot, descriptor->onReturnParameters, descriptor.get(), i, result);
    // onExit fills both slots: its faults are told once.
    if (exceptionSlot != returnSlot) {
      checkFit(className, exceptionSlot, descriptor->onExceptionParameters, descriptor.get(), i, result);
    }
  }
  if (anyClass && !descriptor->cpuTracingSupport && descriptor->instanceOfClasses.length == 0) {
    Logger::message(XStringImpl<char>("warning: possible performance issue: probe class pattern is \"*\", none of "
                                      "@InstanceOf, @This, @RetransformIfInstanceOf specified: ") +
                    className);
  }
  result->descriptors.push(descriptor.release());
}

// Probe instrumentation: choosing the methods of a loading class that a
// probe applies to, rewriting each so that the probe's callbacks run around
// it (entry call, a call before every return, a catch-all handler), and the
// neutral callback bodies an inactive probe's class gets. Runs in the
// class-file load hook under ourLock; a method that cannot be rewritten is
// logged and stays exactly as read.
#pragma once

#include "classfile/ByteCodeGenerator.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassFile;
class CodeAttribute;
class MethodInfo;
class ProbeDescriptor;

// Rewrites the methods of cls that the probe's including patterns select
// and no excluding pattern matches (both lists index the probe's pattern
// lists); registers each in the method table. True when one was rewritten.
bool instrumentClassByProbeDescriptor(const ProbeDescriptor* probe, const XVector<int, 10>* includingPatterns,
                                      const XVector<int, 10>* excludingPatterns, ClassFile* cls);
// Types known to be classes, not interfaces.
bool isNotInterface(const XStringImpl<char>& internalName);

// Rewrites one method; the indexes are pool indexes, -1 when absent.
bool instrumentMethodByProbeDescriptor(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe,
                                       int onEnterRef, int returnRef, int exceptionRef, int instanceOfClassIndex,
                                       int uptimeRef, XStringImpl<char>& onEnterReturnType);
// Inserts sequence before every return instruction, relocating through one
// offset map; false (method unchanged) when the code would grow too long.
bool instrumentOnReturn(ClassFile* cls, CodeAttribute* code, const XStringImpl<char>& returnType,
                        ByteCodeGenerator& sequence, int reservedLength, int superCallOffset);
// Offset just after a constructor's super()/this() call, -1 when not found.
int getConstructorSuperOrThisCallOffset(const ClassFile* cls, const CodeAttribute* code, int* methodRefIndex);
// Every local slot a store or iinc writes, once, in order of appearance; a
// long or double store writes its second slot too.
void fillModifiedVariableIndices(const CodeAttribute* code, XVector<int, 10>* modified);
void fillParamIndices(const ProbeDescriptor* probe, bool isStatic, const XVectorSafe<XStringImpl<char> >* parameterTypes,
                      XVector<int, 10>* modified, XVector<int, 10>* entrySlots, XVector<int, 10>* exitSlots);
void insertSaveOnExitParamsCode(ClassFile* cls, ByteCodeGenerator& entry, CodeAttribute* code,
                                const XVectorSafe<XStringImpl<char> >* parameterTypes,
                                const XVector<int, 10>* entrySlots, XVector<int, 10>* exitSlots);

// Puts a catch-all handler around the callbacks and the static initialiser of
// an active probe's class: a fault of the probe turns it off (through the
// runtime's ProbeFaults) and the callback ends as a neutral one would, so the
// program never sees it. False when no method changed.
bool guardProbeCallbacks(const ProbeDescriptor* probe, ClassFile* probeClass);
// Neutral bodies for the static callbacks of an inactive probe's class.
void makeProbeCallbackMethodsEmpty(const ProbeDescriptor* probe, ClassFile* probeClass);
void setEmptyOnEnterCallback(ClassFile* cls, MethodInfo* method);
void setEmptyOnReturnCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe);
void setEmptyOnUncaughtExceptionCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe);
void setEmptyOnExitCallback(ClassFile* cls, MethodInfo* method, const ProbeDescriptor* probe);
// A body that returns the zero of the return type (a constructor first
// repeats its super()/this() call with zero arguments).
void setEmptyMethodBody(ClassFile* cls, MethodInfo* method);
// Local slots the method's parameters take, without `this`.
int getMethodLocalSlotCount(MethodInfo* method);

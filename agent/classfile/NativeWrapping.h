// Native-method wrapping: a native method m moves to the native-method
// prefix plus its name (the JVM binds that name to the same native code),
// and m gets a body that calls it, which the tracing instrumentation then
// treats like any other method. Some JDK classes and methods are left
// alone: the VM treats them specially or calls them before it can run
// wrappers.
#pragma once

class ClassFile;
class MethodInfo;

// Wraps every eligible native of the class; true when one was wrapped.
bool wrapNativeMethods(ClassFile* cf);
// Wraps one native method.
void instrumentNativeMethod(ClassFile* cf, MethodInfo* m);
// "-n <name>[ <reason>]" when the "bci" debug category is on.
void logSkippedNative(MethodInfo* m, const char* reason);
// "-n" when the class has a native method and "bci" is on.
void logSkippedNatives(ClassFile* cf);

// Field offsets of HotSpot's internal structures, read from the structure
// table the JVM exports through the symbols of its library, for reading a
// thread's native id and a class's name at signal time. Whatever the JVM
// does not export stays -1 (or null) and the features that need it stay off.
#pragma once

#include <jni.h>

#include "foundation/NativeCodeCache.h"

class VMStructs {
 public:
  static int _klass_name_offset;
  static int _symbol_length_offset;
  static int _symbol_length_and_refcount_offset;
  static int _symbol_body_offset;
  static int _class_klass_offset;
  static int _thread_osthread_offset;
  static int _osthread_id_offset;
  static bool _has_perm_gen;
  static jfieldID _eetop;

  static void init(JNIEnv* env, NativeCodeCache* jvmLibrary);

 private:
  static bool complete();
  static long readSymbolValue(NativeCodeCache* jvmLibrary, const char* name);
};

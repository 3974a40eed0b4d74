// Field offsets of HotSpot's internal structures, read from the structure
// table the JVM exports through the symbols of its library, for reading a
// thread's native id and a class's name at signal time, and the owner of
// the monitor a thread blocks on. Whatever the JVM does not export stays -1
// (or null) and the features that need it stay off.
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

  // Locks: a VM thread's stack, which holds the lock records of the objects
  // it locked without a monitor, and the inflated monitor (ObjectMonitor)
  // it is about to block on, with the monitor's object and owner fields.
  static int _thread_stack_base_offset;
  static int _thread_stack_size_offset;
  static int _thread_pending_monitor_offset;
  static int _monitor_object_offset;
  static int _monitor_owner_offset;

  static void init(JNIEnv* env, NativeCodeCache* jvmLibrary);
  // The same from the library of the JVM that this process has loaded,
  // found without a symbol cache; the table is read once. Whether the lock
  // entries and eetop are all known.
  static bool initFromLoadedJvm(JNIEnv* env, JavaVM* vm);
  static bool locksKnown();

 private:
  // Where the exported symbols are: a cache of the library's symbols, or a
  // handle of the loaded library.
  struct Exports {
    NativeCodeCache* cache;
    void* handle;
    long value(const char* name) const;
  };

  static bool complete();
  static void readTable(JNIEnv* env, const Exports& exports);
};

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
  // Where a monitor's owner field names its owner by the thread's id (the
  // java.lang.Thread id of the thread, or of the virtual thread it runs,
  // rather than its VM thread): the owner ids of nobody, of a lock still
  // held in the owner's frames (anonymous) and of a monitor being
  // deflated; the lock record on the owner's stack of an anonymous owner
  // that locked it on its stack; and the lock stack of a VM thread, which
  // holds the objects it locked in the lightweight way: the stack's offset
  // in the VM thread, the offset of its top (itself an offset from the
  // VM thread's start) and of its first slot, and its slots.
  static bool _monitor_owner_is_id;
  static long _monitor_no_owner;
  static long _monitor_anonymous_owner;
  static long _monitor_deflater_marker;
  static int _monitor_stack_locker_offset;
  static int _thread_lock_stack_offset;
  static int _lock_stack_top_offset;
  static int _lock_stack_base_offset;
  static int _lock_stack_capacity;
  // The Java thread id that a VM thread's locks go by: its own, or that of
  // the virtual thread it carries.
  static int _thread_monitor_owner_id_offset;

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
  static void readOwnerIds(const Exports& exports);
};

// HotSpot structure offsets; see VMStructs.h.
#include "foundation/VMStructs.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

int VMStructs::_klass_name_offset = -1;
int VMStructs::_symbol_length_offset = -1;
int VMStructs::_symbol_length_and_refcount_offset = -1;
int VMStructs::_symbol_body_offset = -1;
int VMStructs::_class_klass_offset = -1;
int VMStructs::_thread_osthread_offset = -1;
int VMStructs::_osthread_id_offset = -1;
bool VMStructs::_has_perm_gen = false;
jfieldID VMStructs::_eetop = nullptr;
int VMStructs::_thread_stack_base_offset = -1;
int VMStructs::_thread_stack_size_offset = -1;
int VMStructs::_thread_pending_monitor_offset = -1;
int VMStructs::_monitor_object_offset = -1;
int VMStructs::_monitor_owner_offset = -1;
bool VMStructs::_monitor_owner_is_id = false;
long VMStructs::_monitor_no_owner = -1;
long VMStructs::_monitor_anonymous_owner = -1;
long VMStructs::_monitor_deflater_marker = -1;
int VMStructs::_monitor_stack_locker_offset = -1;
int VMStructs::_thread_lock_stack_offset = -1;
int VMStructs::_lock_stack_top_offset = -1;
int VMStructs::_lock_stack_base_offset = -1;
int VMStructs::_lock_stack_capacity = 0;
int VMStructs::_thread_monitor_owner_id_offset = -1;

namespace {

std::atomic<bool> ourLoadedJvmRead(false);

}  // namespace

bool VMStructs::complete() {
  return _klass_name_offset >= 0 && (_symbol_length_offset >= 0 || _symbol_length_and_refcount_offset >= 0) &&
         _symbol_body_offset >= 0 && _class_klass_offset >= 0;
}

bool VMStructs::locksKnown() {
  // Owner ids mean nothing without the ids of nobody, of an anonymous
  // owner and of a deflation.
  bool ownersKnown = !_monitor_owner_is_id ||
                     (_monitor_no_owner >= 0 && _monitor_anonymous_owner >= 0 && _monitor_deflater_marker >= 0);
  return _thread_stack_base_offset >= 0 && _thread_stack_size_offset >= 0 && _thread_pending_monitor_offset >= 0 &&
         _monitor_object_offset >= 0 && _monitor_owner_offset >= 0 && _eetop != nullptr && ownersKnown;
}

long VMStructs::Exports::value(const char* name) const {
  const void* address = cache != nullptr ? cache->findSymbol(name) : dlsym(handle, name);
  return address == nullptr ? 0 : *static_cast<const long*>(address);
}

void VMStructs::init(JNIEnv* env, NativeCodeCache* jvmLibrary) {
  if (complete()) return;
  readTable(env, Exports{jvmLibrary, nullptr});
}

bool VMStructs::initFromLoadedJvm(JNIEnv* env, JavaVM* vm) {
  if (ourLoadedJvmRead.exchange(true)) return locksKnown();
  if (vm == nullptr || vm->functions->GetEnv == nullptr) return false;
  // The invocation interface is the JVM library's own code, never replaced
  // as JNI function tables can be.
  Dl_info library;
  if (dladdr(reinterpret_cast<void*>(vm->functions->GetEnv), &library) == 0 || library.dli_fname == nullptr) {
    return false;
  }
  void* handle = dlopen(library.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  if (!complete()) readTable(env, Exports{nullptr, handle});
  dlclose(handle);
  return locksKnown();
}

void VMStructs::readTable(JNIEnv* env, const Exports& exports) {
  uintptr_t table = exports.value("gHotSpotVMStructs");
  long stride = exports.value("gHotSpotVMStructEntryArrayStride");
  long typeNameOffset = exports.value("gHotSpotVMStructEntryTypeNameOffset");
  long fieldNameOffset = exports.value("gHotSpotVMStructEntryFieldNameOffset");
  long offsetOffset = exports.value("gHotSpotVMStructEntryOffsetOffset");
  long addressOffset = exports.value("gHotSpotVMStructEntryAddressOffset");
  if (table == 0 || stride == 0) return;

  for (uintptr_t entry = table;; entry += stride) {
    const char* typeName = *reinterpret_cast<const char* const*>(entry + typeNameOffset);
    const char* fieldName = *reinterpret_cast<const char* const*>(entry + fieldNameOffset);
    if (typeName == nullptr || fieldName == nullptr) break;
    // The low half of the 64-bit offset field.
    int offset = *reinterpret_cast<const int*>(entry + offsetOffset);

    if (strcmp(typeName, "Klass") == 0) {
      if (strcmp(fieldName, "_name") == 0) _klass_name_offset = offset;
    } else if (strcmp(typeName, "Symbol") == 0) {
      if (strcmp(fieldName, "_length") == 0) {
        _symbol_length_offset = offset;
      } else if (strcmp(fieldName, "_length_and_refcount") == 0) {
        _symbol_length_and_refcount_offset = offset;
      } else if (strcmp(fieldName, "_body") == 0) {
        _symbol_body_offset = offset;
      }
    } else if (strcmp(typeName, "java_lang_Class") == 0) {
      if (strcmp(fieldName, "_klass_offset") == 0) {
        const int* address = *reinterpret_cast<const int* const*>(entry + addressOffset);
        if (address != nullptr) _class_klass_offset = *address;
      }
    } else if (strcmp(typeName, "JavaThread") == 0 || strcmp(typeName, "Thread") == 0) {
      // Some JVMs keep the stack and the OS thread in the base class.
      if (strcmp(fieldName, "_osthread") == 0) {
        _thread_osthread_offset = offset;
      } else if (strcmp(typeName, "JavaThread") == 0 && strcmp(fieldName, "_current_pending_monitor") == 0) {
        _thread_pending_monitor_offset = offset;
      } else if (strcmp(typeName, "JavaThread") == 0 && strcmp(fieldName, "_monitor_owner_id") == 0) {
        _monitor_owner_is_id = true;
        _thread_monitor_owner_id_offset = offset;
      } else if (strcmp(typeName, "JavaThread") == 0 && strcmp(fieldName, "_lock_stack") == 0) {
        _thread_lock_stack_offset = offset;
      } else if (strcmp(fieldName, "_stack_base") == 0) {
        _thread_stack_base_offset = offset;
      } else if (strcmp(fieldName, "_stack_size") == 0) {
        _thread_stack_size_offset = offset;
      }
    } else if (strcmp(typeName, "OSThread") == 0) {
      if (strcmp(fieldName, "_thread_id") == 0) _osthread_id_offset = offset;
    } else if (strcmp(typeName, "ObjectMonitor") == 0) {
      if (strcmp(fieldName, "_object") == 0) {
        _monitor_object_offset = offset;
      } else if (strcmp(fieldName, "_owner") == 0) {
        _monitor_owner_offset = offset;
      } else if (strcmp(fieldName, "_stack_locker") == 0) {
        _monitor_stack_locker_offset = offset;
      }
    } else if (strcmp(typeName, "LockStack") == 0) {
      if (strcmp(fieldName, "_top") == 0) {
        _lock_stack_top_offset = offset;
      } else if (strcmp(fieldName, "_base[0]") == 0) {
        _lock_stack_base_offset = offset;
      }
    } else if (strcmp(typeName, "PermGen") == 0) {
      _has_perm_gen = true;
    }
  }

  readOwnerIds(exports);

  if (_thread_osthread_offset >= 0 && _osthread_id_offset >= 0) {
    jclass thread = env->FindClass("java/lang/Thread");
    if (thread == nullptr) {
      env->ExceptionClear();
      return;
    }
    jfieldID eetop = env->GetFieldID(thread, "eetop", "J");
    if (eetop == nullptr) {
      env->ExceptionClear();
    } else {
      _eetop = eetop;
    }
    env->DeleteLocalRef(thread);
  }
}

void VMStructs::readOwnerIds(const Exports& exports) {
  uintptr_t constants = exports.value("gHotSpotVMLongConstants");
  long stride = exports.value("gHotSpotVMLongConstantEntryArrayStride");
  long nameOffset = exports.value("gHotSpotVMLongConstantEntryNameOffset");
  long valueOffset = exports.value("gHotSpotVMLongConstantEntryValueOffset");
  if (constants != 0 && stride != 0) {
    for (uintptr_t entry = constants;; entry += stride) {
      const char* name = *reinterpret_cast<const char* const*>(entry + nameOffset);
      if (name == nullptr) break;
      long value = *reinterpret_cast<const long*>(entry + valueOffset);
      if (strcmp(name, "ObjectMonitor::NO_OWNER") == 0) {
        _monitor_no_owner = value;
      } else if (strcmp(name, "ObjectMonitor::ANONYMOUS_OWNER") == 0) {
        _monitor_anonymous_owner = value;
      } else if (strcmp(name, "ObjectMonitor::DEFLATER_MARKER") == 0) {
        _monitor_deflater_marker = value;
      }
    }
  }

  // The lock stack's slots fill the rest of its type.
  uintptr_t types = exports.value("gHotSpotVMTypes");
  stride = exports.value("gHotSpotVMTypeEntryArrayStride");
  nameOffset = exports.value("gHotSpotVMTypeEntryTypeNameOffset");
  long sizeOffset = exports.value("gHotSpotVMTypeEntrySizeOffset");
  if (types == 0 || stride == 0 || _lock_stack_base_offset < 0) return;
  for (uintptr_t entry = types;; entry += stride) {
    const char* name = *reinterpret_cast<const char* const*>(entry + nameOffset);
    if (name == nullptr) break;
    if (strcmp(name, "LockStack") != 0) continue;
    long size = *reinterpret_cast<const long*>(entry + sizeOffset);
    if (size > _lock_stack_base_offset) {
      _lock_stack_capacity = static_cast<int>((size - _lock_stack_base_offset) / static_cast<long>(sizeof(uintptr_t)));
    }
    break;
  }
}

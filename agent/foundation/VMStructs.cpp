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

namespace {

std::atomic<bool> ourLoadedJvmRead(false);

}  // namespace

bool VMStructs::complete() {
  return _klass_name_offset >= 0 && (_symbol_length_offset >= 0 || _symbol_length_and_refcount_offset >= 0) &&
         _symbol_body_offset >= 0 && _class_klass_offset >= 0;
}

bool VMStructs::locksKnown() {
  return _thread_stack_base_offset >= 0 && _thread_stack_size_offset >= 0 && _thread_pending_monitor_offset >= 0 &&
         _monitor_object_offset >= 0 && _monitor_owner_offset >= 0 && _eetop != nullptr;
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
      // Some JVMs keep the stack in the base class.
      if (strcmp(typeName, "JavaThread") == 0 && strcmp(fieldName, "_osthread") == 0) {
        _thread_osthread_offset = offset;
      } else if (strcmp(typeName, "JavaThread") == 0 && strcmp(fieldName, "_current_pending_monitor") == 0) {
        _thread_pending_monitor_offset = offset;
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
      }
    } else if (strcmp(typeName, "PermGen") == 0) {
      _has_perm_gen = true;
    }
  }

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

// HotSpot structure offsets; see VMStructs.h.
#include "foundation/VMStructs.h"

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

bool VMStructs::complete() {
  return _klass_name_offset >= 0 && (_symbol_length_offset >= 0 || _symbol_length_and_refcount_offset >= 0) &&
         _symbol_body_offset >= 0 && _class_klass_offset >= 0;
}

long VMStructs::readSymbolValue(NativeCodeCache* jvmLibrary, const char* name) {
  const void* address = jvmLibrary->findSymbol(name);
  return address == nullptr ? 0 : *static_cast<const long*>(address);
}

void VMStructs::init(JNIEnv* env, NativeCodeCache* jvmLibrary) {
  if (complete()) return;

  uintptr_t table = readSymbolValue(jvmLibrary, "gHotSpotVMStructs");
  long stride = readSymbolValue(jvmLibrary, "gHotSpotVMStructEntryArrayStride");
  long typeNameOffset = readSymbolValue(jvmLibrary, "gHotSpotVMStructEntryTypeNameOffset");
  long fieldNameOffset = readSymbolValue(jvmLibrary, "gHotSpotVMStructEntryFieldNameOffset");
  long offsetOffset = readSymbolValue(jvmLibrary, "gHotSpotVMStructEntryOffsetOffset");
  long addressOffset = readSymbolValue(jvmLibrary, "gHotSpotVMStructEntryAddressOffset");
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
    } else if (strcmp(typeName, "JavaThread") == 0) {
      if (strcmp(fieldName, "_osthread") == 0) _thread_osthread_offset = offset;
    } else if (strcmp(typeName, "OSThread") == 0) {
      if (strcmp(fieldName, "_thread_id") == 0) _osthread_id_offset = offset;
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

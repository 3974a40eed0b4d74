// The layout of a class's objects in a memory snapshot's heap dump: its
// fields in the order in which JVMTI numbers them in heap callbacks, which
// are static, and at which byte offset each value lies in an instance's
// field block or in the class dump's static entries. Built from JVMTI on
// the capturing thread; read-only while the heap callbacks run.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XSet.h"
#include "foundation/XString.h"
#include "foundation/XStringSet.h"
#include "foundation/XVector.h"

struct _FieldInfo {
  int type;  // the primitive signature character, 0 for a reference
  int name;  // string id
  int modifiers;
  _FieldInfo(int fieldType, int fieldName, int fieldModifiers)
      : type(fieldType), name(fieldName), modifiers(fieldModifiers) {}
  bool isStatic() const { return (modifiers & 0x0008) != 0; }
  bool isPrimitive() const { return type != 0; }
  // 4 (an ID) for a reference.
  int width() const;
};

class _ClassInfo {
 public:
  // File offsets of the class dump's placeholders (0: not yet written) and
  // the constant-pool references the reference walk finds.
  struct DumpInfo {
    long classLoaderPosition = 0;
    long signersPosition = 0;
    long protectionDomainPosition = 0;
    long staticFieldsPosition = 0;
    XVector<int, 10> constantPoolObjects;
    XVector<int, 10> constantPoolIndexes;
  };

  int name = 0;
  long superclassTag = 0;
  // Tag of the defining loader's object, 0 for the boot loader. An array
  // class has its innermost element class's loader.
  long loaderTag = 0;
  bool primitiveArrayClass = false;
  bool objectArrayClass = false;
  bool classClass = false;
  long objectSize = 0;
  XVector<long, 10> interfaceTags;
  XVector<_FieldInfo*, 10> fields;
  int firstOwnField = 0;
  int instanceReferenceFields = 0;
  int instancePrimitiveFields = 0;
  XVector<int, 10> offsets;
  int instanceSize = 0;
  DumpInfo dumpInfo;

  // An empty layout, filled by hand (the unknown class, tests).
  _ClassInfo() = default;
  // Built from JVMTI and JNI; JVMTI errors throw KPXRuntimeException.
  _ClassInfo(JNIEnv* env, jclass cls);
  ~_ClassInfo();
  _ClassInfo(const _ClassInfo&) = delete;
  _ClassInfo& operator=(const _ClassInfo&) = delete;

  void addClassFields(JNIEnv* env, jclass cls, XSet<long>* visited);
  // As addClassFields, from the class files of the runtime image: the class
  // of that internal name, its interfaces and its superclasses, each once.
  // Nothing for a class the image lacks.
  void addImageClassFields(const XStringImpl<char>& name, XStringSet* visited);
  // The class-kind flags from a JVM signature.
  void setKind(const char* signature);
  // Counts, offsets and instance size from the field list and first own field.
  void computeLayout();

  int ownStaticFieldCount() const;
  int ownInstanceFieldCount() const;
};

// The stand-in for a class tag without a layout: no fields, named "_Unknown".
_ClassInfo* getUnknownClassInfo();
// The layout stored under the class tag in ourClassInfoByTag. An unknown
// tag logs a warning and answers the unknown class; tag 0 is an error
// "class_tag=0 at <callSite>".
_ClassInfo* getClassInfoByTag(long classTag, int callSite);
// Empties the lookup cache of getClassInfoByTag; before the layouts are freed.
void forgetCachedClassInfos();
// The class name from the string table, "<null>" when it has none.
XStringImpl<char> getClassNameText(const _ClassInfo& classInfo);
// HPROF basic type of a JVM primitive type character; 2 (object) otherwise.
int toHprofType(int type);

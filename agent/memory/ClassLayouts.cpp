#include "memory/ClassLayouts.h"

#include "classfile/SignatureUtil.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "foundation/AbstractWriter.h"
#include "foundation/Logger.h"
#include "foundation/XStringSet.h"
#include "memory/HeapDumpState.h"
#include "memory/RuntimeImage.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "ClassLayouts";
const int STATIC_MODIFIER = 0x0008;
// A static entry of the class dump: 4-byte name ID and 1-byte type before the value.
const int STATIC_ENTRY_HEAD = 5;

void deallocateJvmti(void* memory) {
  if (memory != nullptr) ourJVMTI->Deallocate(static_cast<unsigned char*>(memory));
}

enum class Preparation { PREPARED, UNPREPARED, UNKNOWN };

// A phase that cannot tell is UNKNOWN; other errors are fatal.
Preparation preparation(jclass cls) {
  jint status = 0;
  jvmtiError error = ourJVMTI->GetClassStatus(cls, &status);
  if (error == JVMTI_ERROR_WRONG_PHASE) return Preparation::UNKNOWN;
  if (error != JVMTI_ERROR_NONE) Logger::error("assertion failed", SOURCE, __LINE__);
  return (status & JVMTI_CLASS_STATUS_PREPARED) != 0 ? Preparation::PREPARED : Preparation::UNPREPARED;
}

bool isPrepared(jclass cls) { return preparation(cls) == Preparation::PREPARED; }

// The internal name ("java/lang/String") of a class that is no array.
XStringImpl<char> internalName(jclass cls) {
  char* signature = nullptr;
  check_JVMTI_error_impl(ourJVMTI->GetClassSignature(cls, &signature, nullptr), SOURCE, __LINE__);
  if (signature == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  XStringImpl<char> text(signature);
  deallocateJvmti(signature);
  if (text.length < 2 || text.text[0] != 'L') return XStringImpl<char>();
  return text.substring(1, text.length - 1);
}

int typeOfDescriptor(const char* descriptor) {
  int first = descriptor == nullptr ? 0 : descriptor[0];
  return getPrimitiveSize(first) > 0 ? first : 0;
}

}  // namespace

int _FieldInfo::width() const { return type == 0 ? 4 : getPrimitiveSize(type); }

_ClassInfo::_ClassInfo(JNIEnv* env, jclass cls) {
  char* signature = nullptr;
  check_JVMTI_error_impl(ourJVMTI->GetClassSignature(cls, &signature, nullptr), SOURCE, __LINE__);
  if (signature == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  setKind(signature);
  XStringImpl<char> fullName = SignatureUtil::convertClassSignatureToFullName(signature);
  deallocateJvmti(signature);
  name = StringPool::getStrIDImpl(fullName.text, false);

  jclass superclass = env->GetSuperclass(cls);
  if (superclass != nullptr) {
    superclassTag = get_tag_impl(superclass, SOURCE, __LINE__);
    env->DeleteLocalRef(superclass);
  }

  // The heap walk names the loader of linked classes that are no arrays
  // only; the class dump writes it for every class from here.
  jobject loader = nullptr;
  check_JVMTI_error_impl(ourJVMTI->GetClassLoader(cls, &loader), SOURCE, __LINE__);
  if (loader != nullptr) {
    loaderTag = get_tag_impl(loader, SOURCE, __LINE__);
    env->DeleteLocalRef(loader);
  }

  firstOwnField = 0;
  XSet<long> visited(20);
  addClassFields(env, cls, &visited);

  if (isPrepared(cls)) {
    jint count = 0;
    jclass* interfaces = nullptr;
    check_JVMTI_error_impl(ourJVMTI->GetImplementedInterfaces(cls, &count, &interfaces), SOURCE, __LINE__);
    for (jint i = 0; i < count; i++) {
      long tag = get_tag_impl(interfaces[i], SOURCE, __LINE__);
      if (tag != 0) interfaceTags.push(tag);
      env->DeleteLocalRef(interfaces[i]);
    }
    deallocateJvmti(interfaces);
  }

  jlong size = 0;
  check_JVMTI_error_impl(ourJVMTI->GetObjectSize(cls, &size), SOURCE, __LINE__);
  objectSize = size;
  computeLayout();
}

_ClassInfo::~_ClassInfo() {
  for (int i = 0; i < fields.length; i++) delete fields.items[i];
}

void _ClassInfo::setKind(const char* signature) {
  primitiveArrayClass = false;
  objectArrayClass = false;
  classClass = false;
  if (signature[0] == '[') {
    if (signature[1] == 'L' || signature[1] == '[') {
      objectArrayClass = true;
    } else {
      primitiveArrayClass = true;
    }
  } else if (XStringImpl<char>(signature) == "Ljava/lang/Class;") {
    classClass = true;
  }
}

void _ClassInfo::addClassFields(JNIEnv* env, jclass cls, XSet<long>* visited) {
  if (env == nullptr || cls == nullptr || visited == nullptr) {
    Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  }
  jboolean array = JNI_FALSE;
  check_JVMTI_error_impl(ourJVMTI->IsArrayClass(cls, &array), SOURCE, __LINE__);
  if (array) return;
  Preparation state = preparation(cls);
  if (state == Preparation::UNPREPARED) {
    // An archived class the JVM has not loaded, whose objects it still
    // maps: its whole hierarchy comes from the runtime image, by name.
    XStringSet visitedNames(20);
    addImageClassFields(internalName(cls), &visitedNames);
    return;
  }
  if (state != Preparation::PREPARED) return;
  // Keyed by the class's tag: every class here was numbered before layouts are built.
  long key = get_tag_impl(cls, SOURCE, __LINE__);
  if (key != 0 && visited->contains(key)) return;

  jint interfaceCount = 0;
  jclass* interfaces = nullptr;
  if (ourJVMTI->GetImplementedInterfaces(cls, &interfaceCount, &interfaces) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < interfaceCount; i++) {
      addClassFields(env, interfaces[i], visited);
      env->DeleteLocalRef(interfaces[i]);
    }
    deallocateJvmti(interfaces);
  } else {
    return;
  }

  jboolean isInterface = JNI_FALSE;
  check_JVMTI_error_impl(ourJVMTI->IsInterface(cls, &isInterface), SOURCE, __LINE__);
  if (!isInterface) {
    jclass superclass = env->GetSuperclass(cls);
    if (superclass != nullptr) {
      addClassFields(env, superclass, visited);
      env->DeleteLocalRef(superclass);
    }
  }

  if (key != 0) visited->add(key);
  firstOwnField = fields.length;
  jint fieldCount = 0;
  jfieldID* ids = nullptr;
  if (ourJVMTI->GetClassFields(cls, &fieldCount, &ids) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < fieldCount; i++) {
    char* fieldName = nullptr;
    char* fieldSignature = nullptr;
    check_JVMTI_error_impl(ourJVMTI->GetFieldName(cls, ids[i], &fieldName, &fieldSignature, nullptr), SOURCE,
                           __LINE__);
    jint modifiers = 0;
    jvmtiError error = ourJVMTI->GetFieldModifiers(cls, ids[i], &modifiers);
    if (error != JVMTI_ERROR_NONE) {
      deallocateJvmti(fieldName);
      deallocateJvmti(fieldSignature);
      deallocateJvmti(ids);
      check_JVMTI_error_impl(error, SOURCE, __LINE__);
    }
    int type = typeOfDescriptor(fieldSignature);
    fields.push(new _FieldInfo(type, StringPool::getStrIDImpl(fieldName, false), modifiers));
    deallocateJvmti(fieldName);
    deallocateJvmti(fieldSignature);
  }
  deallocateJvmti(ids);
}

void _ClassInfo::addImageClassFields(const XStringImpl<char>& name, XStringSet* visited) {
  if (name.length == 0 || visited->contains(name)) return;
  const ImageClass& image = findRuntimeImageClass(name);
  if (!image.found) return;
  for (int i = 0; i < image.interfaces.length; i++) addImageClassFields(image.interfaces[i], visited);
  if (!image.isInterface && image.superclass.length > 0) addImageClassFields(image.superclass, visited);
  visited->add(name);
  firstOwnField = fields.length;
  for (int i = 0; i < image.fieldNames.length; i++) {
    int fieldName = StringPool::getStrIDImpl(image.fieldNames[i].text, false);
    fields.push(new _FieldInfo(typeOfDescriptor(image.fieldDescriptors[i].text), fieldName,
                               image.fieldModifiers[i]));
  }
}

void _ClassInfo::computeLayout() {
  instanceReferenceFields = 0;
  instancePrimitiveFields = 0;
  offsets.clear();
  for (int i = 0; i < fields.length; i++) {
    offsets.push(0);
    if (fields.items[i]->isStatic()) continue;
    if (fields.items[i]->isPrimitive()) {
      instancePrimitiveFields++;
    } else {
      instanceReferenceFields++;
    }
  }
  int instanceOffset = 0;
  int staticOffset = 0;
  for (int i = fields.length - 1; i >= 0; i--) {
    const _FieldInfo* field = fields.items[i];
    if (!field->isStatic()) {
      offsets.items[i] = instanceOffset;
      instanceOffset += field->width();
    } else if (i >= firstOwnField) {
      offsets.items[i] = staticOffset + STATIC_ENTRY_HEAD;
      staticOffset = offsets.items[i] + field->width();
    } else {
      offsets.items[i] = -1;
    }
  }
  instanceSize = instanceOffset;
}

int _ClassInfo::ownStaticFieldCount() const {
  int count = 0;
  for (int i = firstOwnField; i < fields.length; i++) count += fields.items[i]->isStatic() ? 1 : 0;
  return count;
}

int _ClassInfo::ownInstanceFieldCount() const {
  int count = 0;
  for (int i = firstOwnField; i < fields.length; i++) count += fields.items[i]->isStatic() ? 0 : 1;
  return count;
}

_ClassInfo* getUnknownClassInfo() {
  static _ClassInfo* unknown = [] {
    auto* info = new _ClassInfo();
    info->name = StringPool::getStrIDImpl("_Unknown", false);
    info->objectSize = 8;
    return info;
  }();
  return unknown;
}

namespace {

// The heap walks ask for a class's layout once per object and once per
// reference, tens of millions of times a snapshot; a small direct-mapped
// cache in front of the map saves its probe walk. Layouts are only added
// while a snapshot is written, never replaced, and all dropped at its end.
struct ClassInfoCacheEntry {
  long tag;
  _ClassInfo* info;
};
const int CLASS_INFO_CACHE_SIZE = 256;
ClassInfoCacheEntry ourClassInfoCache[CLASS_INFO_CACHE_SIZE];

}  // namespace

void forgetCachedClassInfos() {
  for (ClassInfoCacheEntry& entry : ourClassInfoCache) entry = ClassInfoCacheEntry{0, nullptr};
}

_ClassInfo* getClassInfoByTag(long classTag, int callSite) {
  if (classTag == 0) {
    XStringImpl<char> text("class_tag=0 at ");
    text.appendLong(callSite);
    heapFail(text, SOURCE, __LINE__);
  }
  ClassInfoCacheEntry& cached = ourClassInfoCache[static_cast<unsigned long>(classTag) % CLASS_INFO_CACHE_SIZE];
  if (cached.tag == classTag && cached.info != nullptr) return cached.info;
  _ClassInfo* info = ourClassInfoByTag->get(classTag, nullptr);
  if (info != nullptr) {
    cached = ClassInfoCacheEntry{classTag, info};
    return info;
  }
  XStringImpl<char> text("warning: unknown class tag ");
  text.appendLong(classTag);
  text.append("; line=");
  text.appendLong(callSite);
  Logger::message(text);
  return getUnknownClassInfo();
}

XStringImpl<char> getClassNameText(const _ClassInfo& classInfo) {
  if (classInfo.name > 0 && ourDB != nullptr) {
    StringRecord* record = ourDB->stringTable->store.getPtr(classInfo.name, false);
    if (record != nullptr && record->text != nullptr) return XStringImpl<char>(record->text);
  }
  return XStringImpl<char>("<null>");
}

int toHprofType(int type) {
  switch (type) {
    case 'B':
      return 8;
    case 'C':
      return 5;
    case 'D':
      return 7;
    case 'F':
      return 6;
    case 'I':
      return 10;
    case 'J':
      return 11;
    case 'S':
      return 9;
    case 'Z':
      return 4;
    default:
      return 2;
  }
}

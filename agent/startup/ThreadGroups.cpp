// Thread group names by group object; see ThreadGroups.h.
#include "startup/ThreadGroups.h"

#include <jvmti.h>

#include <cstring>

#include "foundation/XVector.h"
#include "startup/AgentGlobals.h"

namespace {

// Names by tag - 1: a group keeps its tag, and so its name, for good. Never
// freed, as a thread may start while the process exits.
XVectorSafe<XStringImpl<char> >* ourGroupNames = new XVectorSafe<XStringImpl<char> >();
bool ourGroupFieldLooked = false;
jfieldID ourGroupField = nullptr;

// A local reference to the thread's group; null when it has none.
jobject groupOf(JNIEnv* jni, jthread thread) {
  if (!ourGroupFieldLooked) {
    ourGroupFieldLooked = true;
    jclass threadClass = jni->FindClass("java/lang/Thread");
    if (threadClass != nullptr) {
      ourGroupField = jni->GetFieldID(threadClass, "group", "Ljava/lang/ThreadGroup;");
      jni->DeleteLocalRef(threadClass);
    }
    // A JDK whose Thread keeps its group elsewhere: JVMTI tells it below.
    if (jni->ExceptionCheck()) jni->ExceptionClear();
  }
  if (ourGroupField != nullptr) return jni->GetObjectField(thread, ourGroupField);
  jvmtiThreadInfo info;
  std::memset(&info, 0, sizeof(info));
  if (ourJVMTI->GetThreadInfo(thread, &info) != JVMTI_ERROR_NONE) return nullptr;
  if (info.name != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(info.name));
  if (info.context_class_loader != nullptr) jni->DeleteLocalRef(info.context_class_loader);
  return info.thread_group;
}

}  // namespace

XStringImpl<char> threadGroupName(const LockHolder&, JNIEnv* jni, jthread thread) {
  jvmtiEnv* tags = ourJVMTI_ThreadGroupNames;
  if (tags == nullptr || ourJVMTI == nullptr || jni == nullptr || thread == nullptr) return XStringImpl<char>();
  jobject group = groupOf(jni, thread);
  if (group == nullptr) return XStringImpl<char>();
  XStringImpl<char> name;
  jlong tag = 0;
  if (tags->GetTag(group, &tag) == JVMTI_ERROR_NONE && tag > 0 && tag <= ourGroupNames->length) {
    name = (*ourGroupNames)[static_cast<int>(tag - 1)];
  } else {
    jvmtiThreadGroupInfo info;
    std::memset(&info, 0, sizeof(info));
    if (ourJVMTI->GetThreadGroupInfo(group, &info) == JVMTI_ERROR_NONE) {
      if (info.name != nullptr) name = XStringImpl<char>(info.name);
      ourGroupNames->push(name);
      tags->SetTag(group, ourGroupNames->length);
      if (info.parent != nullptr) jni->DeleteLocalRef(info.parent);
      if (info.name != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(info.name));
    }
  }
  jni->DeleteLocalRef(group);
  return name;
}

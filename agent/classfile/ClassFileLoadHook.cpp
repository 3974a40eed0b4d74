// Stand-in of the class-file load hook: classes stay as loaded.
#include "classfile/ClassFileLoadHook.h"

#include "foundation/Guard.h"
#include "startup/StandIns.h"

void JNICALL class_file_load_hook_handler(jvmtiEnv*, JNIEnv*, jclass, jobject, const char*, jobject, jint,
                                          const unsigned char*, jint*, unsigned char**) {
  guardCallback("ClassFileLoadHook", __LINE__, [] { noteStandInCall("class_file_load_hook_handler"); });
}

void classFileLoadHookHandlerImpl(const XStringImpl<char>&, int, const unsigned char*, int*, unsigned char**, bool,
                                  bool) {
  noteStandInCall("classFileLoadHookHandlerImpl");
}

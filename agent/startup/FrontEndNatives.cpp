// The front end's natives; see FrontEndNatives.h. Every one runs in the
// entry guard: an assertion reaches Java as an exception, never unwinding.
#include "startup/FrontEndNatives.h"

#include <jni.h>
#include <unistd.h>

#include <cstdio>

#include "classfile/ClassFileLoadHook.h"
#include "foundation/Clocks.h"
#include "foundation/FileUtils.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "startup/CallbackNatives.h"
#include "startup/JvmtiUtils.h"
#include "startup/Markers.h"
#include "startup/Options.h"
#include "startup/ProfilingDatabase.h"
#include "startup/SessionName.h"

namespace {

const char* const SOURCE = "Natives";

XStringImpl<char> firstArgument(int pid) {
  XVectorSafe<XStringImpl<char> > arguments;
  getCommandLineParameters(&arguments, pid);
  return arguments.length == 0 ? XStringImpl<char>() : arguments[0];
}

// The handler's JVMTI buffer goes back on every path, also when the Java
// array cannot be made.
class JvmtiBuffer {
 public:
  unsigned char* bytes = nullptr;
  ~JvmtiBuffer() {
    if (bytes == nullptr) return;
    try {
      deallocate(bytes);
    } catch (const KPXRuntimeException&) {
      // Reported by deallocate's own check; nothing more to do here.
    }
  }
};

jbyteArray retransformClassImpl(JNIEnv* env, jstring className, jbyteArray classBytes) {
  if (!profilingDatabaseExists()) {
    throwException(env, "must run with the profiler agent");
    return nullptr;
  }
  XVector<unsigned char, 10> bytes;
  fillVectorFromJArray(env, &bytes, classBytes);
  XStringImpl<char> name = createXS(env, className);
  int newLength = 0;
  JvmtiBuffer newBytes;
  try {
    LockHolder lock(&ourLock, "Natives:38");
    classFileLoadHookHandlerImpl(name, bytes.length, bytes.items, &newLength, &newBytes.bytes, false, false);
  } catch (const KPXRuntimeException&) {
    Logger::exceptionCaught(SOURCE, 51);
    Logger::message(XStringImpl<char>("warning: the previous exception happened while processing ") + name);
    throwException(env, "Native exception happened - see the log");
    return nullptr;
  }
  if (newLength == 0 || newBytes.bytes == nullptr) return nullptr;
  jbyteArray result = env->NewByteArray(newLength);
  if (result == nullptr) return nullptr;
  env->SetByteArrayRegion(result, 0, newLength, reinterpret_cast<const jbyte*>(newBytes.bytes));
  return result;
}

}  // namespace

XStringImpl<char> getCommandLineByPid(int pid) {
  XVectorSafe<XStringImpl<char> > arguments;
  getCommandLineParameters(&arguments, pid);
  XStringImpl<char> joined;
  for (int i = 0; i < arguments.length; i++) {
    if (i > 0) joined.appendChar('\n');
    joined.append(arguments[i]);
  }
  return joined;
}

XStringImpl<char> getProcessPathByPid(int pid) {
  XStringImpl<char> path = getExecutablePath(pid);
  return path.length > 0 ? path : firstArgument(pid);
}

XStringImpl<char> getProcessOwner(int pid) { return getProcessOwnerUnix(pid); }

bool isLivePid(int pid) {
  XStringImpl<char> path("/proc/");
  path.appendLong(pid);
  int descriptor = openFileForRead(path);
  if (descriptor == -1) return false;
  close(descriptor);
  return true;
}

int getExecutableType(const XStringImpl<char>& path) {
  FILE* file = x_fopen(path, "r");
  if (file == nullptr) return -2;
  unsigned char header[5];
  size_t count = fread(header, 1, sizeof(header), file);
  fclose(file);
  if (count < sizeof(header)) return -3;
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return -3;
  if (header[4] == 1) return 32;
  if (header[4] == 2) return 64;
  return -4;
}

int getProcessType(int pid) {
  XStringImpl<char> path = getExecutablePath(pid);
  if (path.length == 0) {
    XVectorSafe<XStringImpl<char> > arguments;
    getCommandLineParameters(&arguments, pid);
    if (arguments.length == 0) return -1;
    path = arguments[0];
  }
  return getExecutableType(path);
}

// ---- machine and process facts

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getHostName(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return newJavaString(env, getHostName()); });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getPlatform(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return newJavaString(env, "linux-x86-64"); });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_Natives_is64BitMachine(JNIEnv*, jclass) {
  return is64BitMachine() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_Natives_getSystemPhysicalMemorySize(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [&] { return jlong(getSystemPhysicalMemorySize()); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_Natives_getPid(JNIEnv*, jclass) { return x_getpid(); }

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getDefaultTaDir(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return newJavaString(env, "/tmp/"); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_Natives_getTimeNsForTracing(JNIEnv*, jclass) {
  return getTimeNsForTracing();
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getLogFilePath(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return newJavaString(env, Logger::ourLogFilePath); });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getCommandLineByPid(JNIEnv* env, jclass, jint pid) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return newJavaString(env, getCommandLineByPid(pid)); });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getSessionNameByCommandLine(JNIEnv* env, jclass,
                                                                                         jint pid) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] {
    XVectorSafe<XStringImpl<char> > arguments;
    getCommandLineParameters(&arguments, pid);
    return newJavaString(env, getSessionNameByCommandLine(&arguments, false));
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getProcessPathByPid(JNIEnv* env, jclass, jint pid) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return newJavaString(env, getProcessPathByPid(pid)); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_Natives_getProcessType(JNIEnv* env, jclass, jint pid) {
  return guardNative(env, SOURCE, __LINE__, jint(-1), [&] { return jint(getProcessType(pid)); });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getProcessOwner(JNIEnv* env, jclass, jint pid) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] {
    XStringImpl<char> owner = getProcessOwner(pid);
    return owner.length == 0 ? jstring() : newJavaString(env, owner);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_Natives_getOtherProcessCpuTimeNs(JNIEnv*, jclass, jint pid) {
  // The kernel reads the clocks of pids 0 and -1 as the caller's own.
  return pid < 1 ? jlong(-1) : jlong(getOtherProcessCpuTimeNs(pid));
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_Natives_isLivePid(JNIEnv* env, jclass, jint pid) {
  return guardNative(env, SOURCE, __LINE__, jboolean(JNI_FALSE),
                     [&] { return isLivePid(pid) ? jboolean(JNI_TRUE) : jboolean(JNI_FALSE); });
}

// ---- running agents

extern "C" JNIEXPORT jintArray JNICALL Java_com_tessaro_Natives_fillMarked(JNIEnv* env, jclass, jint mask) {
  return guardNative(env, SOURCE, __LINE__, jintArray(), [&] {
    XVector<int, 10> triples;
    return fillMarked(mask, triples) ? newJIntArray(env, &triples) : jintArray();
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getSessionNameFromMarker(JNIEnv* env, jclass,
                                                                                      jint pid) {
  return guardNative(env, SOURCE, __LINE__, jstring(),
                     [&] { return newJavaString(env, getSessionNameFromMarker(pid)); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_Natives_getFreePort(JNIEnv* env, jclass, jint from, jint to) {
  return guardNative(env, SOURCE, __LINE__, jint(-1), [&] {
    XVector<int, 10> ports;
    fillFreePorts(&ports, from, to);
    return ports.length == 0 ? jint(-1) : jint(ports.items[0]);
  });
}

// ---- checks and log

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_validateStartupOptions(JNIEnv* env, jclass,
                                                                                    jstring optionLine) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] {
    if (optionLine == nullptr) {
      throwException(env, "parameter is null");
      return jstring();
    }
    return newJavaString(env, Options::validateOptions(createXS(env, optionLine)));
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_validateMethodPattern(JNIEnv* env, jclass cls,
                                                                                   jstring pattern) {
  // Guarded there.
  return Java_com_tessaro_runtime_Callback_validateMethodPattern(env, cls, pattern);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_Natives_matches(JNIEnv* env, jclass, jstring pattern,
                                                                      jstring text) {
  return guardNative(env, SOURCE, __LINE__, jboolean(JNI_FALSE), [&] {
    return wildcardMatchXS(createXS(env, pattern), createXS(env, text)) ? jboolean(JNI_TRUE) : jboolean(JNI_FALSE);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_Natives_messageToLogFile(JNIEnv* env, jclass, jstring text) {
  guardNative(env, SOURCE, __LINE__, [&] { Logger::message(createXS(env, text), nullptr); });
}

// ---- agent only

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_tessaro_Natives_retransformClass(JNIEnv* env, jclass,
                                                                                 jstring className,
                                                                                 jbyteArray classBytes) {
  return guardNative(env, SOURCE, __LINE__, jbyteArray(),
                     [&] { return retransformClassImpl(env, className, classBytes); });
}

// ---- fixed answers: the front end declares the parameters, which are not
// read, so each takes only the environment and the class.

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_Natives_createMutex(JNIEnv*, jclass) {}

extern "C" JNIEXPORT jintArray JNICALL Java_com_tessaro_Natives_getSpecialJavaPids(JNIEnv* env, jclass) {
  return env->NewIntArray(0);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_Natives_isAdministrator(JNIEnv*, jclass) { return JNI_FALSE; }

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_Natives_runAsAdministratorImpl(JNIEnv*, jclass) { return 0; }

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_Natives_getProcessID(JNIEnv*, jclass) { return 0; }

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getWinRegStringValue(JNIEnv*, jclass) {
  return nullptr;
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_Natives_getWinRegIntValue(JNIEnv*, jclass) { return 0; }

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_Natives_createWinRegKey(JNIEnv*, jclass) { return JNI_FALSE; }

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_Natives_deleteWinRegValue(JNIEnv*, jclass) {}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_Natives_setWinRegStringValue(JNIEnv*, jclass) {}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_Natives_setWinRegIntValue(JNIEnv*, jclass) {}

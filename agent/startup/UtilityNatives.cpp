// The runtime natives that serve the agent's Java side without the
// database: reflection by raw JNI ids, clocks and process figures, console
// and log output, free ports, method-pattern checks and the two dispatch
// natives keyed by text. Every one runs in the entry guard.
#include <jni.h>

#include "classfile/SignatureUtil.h"
#include "db/Clearing.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/UptimeProvider.h"
#include "probes/Stagemon.h"
#include "startup/AgentGlobals.h"
#include "startup/AttachRetransformation.h"
#include "startup/CallbackNatives.h"
#include "startup/CollectionRequests.h"
#include "startup/CpuProfilingNatives.h"
#include "startup/FrontEndNatives.h"
#include "startup/JvmtiUtils.h"
#include "startup/Markers.h"
#include "startup/Options.h"

namespace {

const char* const SOURCE = "CoreNatives";

// JNI does not check these: a null class or a zero id would crash the JVM.
void checkClass(jclass cls, int line) {
  if (cls == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, line);
}

void checkId(jlong id, int line) {
  if (id == 0) Logger::error("assertion failed: value is NULL", SOURCE, line);
}

jfieldID fieldOf(jlong id) { return reinterpret_cast<jfieldID>(id); }

jmethodID methodOf(jlong id) { return reinterpret_cast<jmethodID>(id); }

// The reflection natives need the class only for static members.
void checkTarget(jclass cls, jobject obj, jlong id, int line) {
  if (obj == nullptr) checkClass(cls, line);
  checkId(id, line);
}

XStringImpl<char> unexpectedKey(const XStringImpl<char>& key) {
  return XStringImpl<char>("unexpected dispatch key '") + key + "'";
}

jobject dispatchNullableImpl(JNIEnv* env, jstring keyString, jobjectArray argsArray) {
  XStringImpl<char> key = createXS(env, keyString);
  if (key == "d_command_line") {
    XVectorSafe<XStringImpl<char> > arguments;
    getCommandLineParameters(&arguments);
    return newStringArray(env, &arguments);
  }
  if (key == "d_process_owner") return newJavaString(env, getProcessOwner(x_getpid()));
  if (key == "d_get_platform") return newJavaString(env, "linux-x86-64");
  if (key == "d_getHostName") return newJavaString(env, getHostName());
  // The Java side's default snapshot folder follows the same home as the
  // settings and the log.
  if (key == "d_user_home") return newJavaString(env, getUserHome());
  // What the exit snapshot's notice adds: classes an attach left behind.
  if (key == "d_attach_exit_note") {
    XStringImpl<char> note = attachRetransformationExitNote();
    return note.length == 0 ? nullptr : newJavaString(env, note);
  }
  if (key == "d_clear_charts") {
    {
      LockHolder lock(&ourLock, "CoreNatives:2095");
      clearChartsDataImpl(lock);
    }
    writeLogMessage(env, XStringImpl<char>("Telemetry charts cleared"), XStringImpl<char>());
    return nullptr;
  }
  if (key == "d_sg_env_keys_and_values") {
    XVectorSafe<XStringImpl<char> > keysAndValues;
    Stagemon::fillEnvironmentKeysAndValues(keysAndValues);
    return newStringArray(env, &keysAndValues);
  }
  if (key == "d_setJavaToolOptionsWithAgent") {
    Stagemon::setJavaToolOptionsWithAgent();
    return nullptr;
  }
  if (key == "d_setJavaToolOptionsWithoutAgent") {
    Stagemon::setJavaToolOptionsWithoutAgent();
    return nullptr;
  }
  bool getEnv = key == "d_get_env";
  bool setEnv = key == "d_set_env";
  XVectorSafe<XStringImpl<char> > args;
  if (argsArray != nullptr) fillStringVectorFromJArray(env, argsArray, &args);
  if (getEnv) {
    if (args.length != 1) {
      throwException(env, "expected: key");
    } else if (args[0].length == 0) {
      throwException(env, "key must not be empty");
    } else {
      return newJavaString(env, x_getenv(args[0]));
    }
    return nullptr;
  }
  if (setEnv) {
    if (args.length != 2) {
      throwException(env, "expected: key value");
    } else if (args[0].length == 0) {
      throwException(env, "key must not be empty");
    } else {
      x_setenv(args[0], args[1]);
    }
    return nullptr;
  }
  throwException(env, unexpectedKey(key));
  return nullptr;
}

jlong dispatchLongImpl(JNIEnv* env, jstring keyString) {
  XStringImpl<char> key = createXS(env, keyString);
  if (key == "d_getSystemCpuTimeNs") return getSystemCpuTimeNs(false);
  if (key == "d_getPid") return x_getpid();
  if (key == "d_vm_exit_begun") return ourVmExitBegun.load() ? 1 : 0;
  if (key == "d_shutdown_begun") {
    noteExitBegun();
    return 1;
  }
  if (key == "d_collector_stops_at_exit") {
    noteCollectorStopsAtExit();
    return 1;
  }
  if (key == "d_stop_collections") {
    stopCollectionRequests();
    return 1;
  }
  if (key == "_socket_timeout_ms") return ourOptions.getInternalInt("_socket_timeout_ms", -1);
  if (key == "_tele_sample_threshold_ms") return ourOptions.getInternalInt("_tele_sample_threshold_ms", -1);
  if (key == "_no_http") return ourOptions.isInternalOption("_no_http") ? 1 : 0;
  if (key == "_no_gc_pause_counter") return ourOptions.isInternalOption("_no_gc_pause_counter") ? 1 : 0;
  if (key == "_keep_broken") return ourOptions.isInternalOption("_keep_broken") ? 1 : 0;
  throwException(env, unexpectedKey(key));
  return 0;
}

}  // namespace

// ---- reflection by raw JNI ids

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getFieldId(JNIEnv* env, jclass, jclass cls,
                                                                              jstring name, jstring signature,
                                                                              jboolean isStatic) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [&] {
    checkClass(cls, __LINE__);
    XStringImpl<char> n = createXS(env, name);
    XStringImpl<char> s = createXS(env, signature);
    jfieldID id = isStatic ? env->GetStaticFieldID(cls, n.text, s.text) : env->GetFieldID(cls, n.text, s.text);
    return reinterpret_cast<jlong>(id);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getMethodID(JNIEnv* env, jclass, jclass cls,
                                                                               jstring name, jstring signature,
                                                                               jboolean isStatic) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [&] {
    checkClass(cls, __LINE__);
    XStringImpl<char> n = createXS(env, name);
    XStringImpl<char> s = createXS(env, signature);
    jmethodID id = isStatic ? env->GetStaticMethodID(cls, n.text, s.text) : env->GetMethodID(cls, n.text, s.text);
    return reinterpret_cast<jlong>(id);
  });
}

extern "C" JNIEXPORT jobject JNICALL Java_com_tessaro_runtime_Callback_getFieldObjectValue(JNIEnv* env, jclass,
                                                                                         jclass cls, jobject obj,
                                                                                         jlong fieldId) {
  return guardNative(env, SOURCE, __LINE__, jobject(), [&] {
    checkTarget(cls, obj, fieldId, __LINE__);
    return obj != nullptr ? env->GetObjectField(obj, fieldOf(fieldId)) : env->GetStaticObjectField(cls, fieldOf(fieldId));
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getFieldLongValue(JNIEnv* env, jclass,
                                                                                     jclass cls, jobject obj,
                                                                                     jlong fieldId) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [&] {
    checkTarget(cls, obj, fieldId, __LINE__);
    return obj != nullptr ? env->GetLongField(obj, fieldOf(fieldId)) : env->GetStaticLongField(cls, fieldOf(fieldId));
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_getFieldIntValue(JNIEnv* env, jclass, jclass cls,
                                                                                   jobject obj, jlong fieldId) {
  return guardNative(env, SOURCE, __LINE__, jint(0), [&] {
    checkTarget(cls, obj, fieldId, __LINE__);
    return obj != nullptr ? env->GetIntField(obj, fieldOf(fieldId)) : env->GetStaticIntField(cls, fieldOf(fieldId));
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_setFieldObjectValue(JNIEnv* env, jclass,
                                                                                      jclass cls, jobject obj,
                                                                                      jlong fieldId, jobject value) {
  guardNative(env, SOURCE, __LINE__, [&] {
    checkTarget(cls, obj, fieldId, __LINE__);
    if (obj != nullptr) {
      env->SetObjectField(obj, fieldOf(fieldId), value);
    } else {
      env->SetStaticObjectField(cls, fieldOf(fieldId), value);
    }
  });
}

extern "C" JNIEXPORT jobject JNICALL Java_com_tessaro_runtime_Callback_callObjectMethod0(JNIEnv* env, jclass,
                                                                                       jclass cls, jobject obj,
                                                                                       jlong methodId) {
  return guardNative(env, SOURCE, __LINE__, jobject(), [&] {
    checkTarget(cls, obj, methodId, __LINE__);
    return obj != nullptr ? env->CallObjectMethod(obj, methodOf(methodId))
                          : env->CallStaticObjectMethod(cls, methodOf(methodId));
  });
}

extern "C" JNIEXPORT jobject JNICALL Java_com_tessaro_runtime_Callback_callObjectMethod1(JNIEnv* env, jclass,
                                                                                       jclass cls, jobject obj,
                                                                                       jlong methodId, jobject arg) {
  return guardNative(env, SOURCE, __LINE__, jobject(), [&] {
    checkTarget(cls, obj, methodId, __LINE__);
    return obj != nullptr ? env->CallObjectMethod(obj, methodOf(methodId), arg)
                          : env->CallStaticObjectMethod(cls, methodOf(methodId), arg);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_throwException(JNIEnv* env, jclass, jclass cls) {
  guardNative(env, SOURCE, __LINE__, [&] {
    checkClass(cls, __LINE__);
    env->ThrowNew(cls, "");
  });
}

// ---- clocks and process figures

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getUptimeMs(JNIEnv*, jclass) {
  return ourUptimeProvider.getUptimeMs();
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_correctUptimeMs(JNIEnv* env, jclass, jlong ms) {
  guardNative(env, SOURCE, __LINE__, [&] {
    LockHolder lock(&ourLock, "CoreNatives:751");
    ourUptimeProvider.correctUptimeMs(lock, ms);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getTimeNsForTracing(JNIEnv*, jclass) {
  return getTimeNsForTracing();
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getProcessCpuTimeNs(JNIEnv*, jclass,
                                                                                       jboolean systemOnly) {
  return getProcessCpuTimeNs(systemOnly == 1);
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getProcessMemoryUsage(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jlong(-1), [] { return jlong(getProcessMemoryUsage()); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getProcessPhysicalMemoryUsage(JNIEnv* env,
                                                                                                 jclass) {
  return guardNative(env, SOURCE, __LINE__, jlong(-1), [] { return jlong(getProcessPhysicalMemoryUsage()); });
}

// No process handles on this platform.
extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_getProcessID(JNIEnv*, jclass, jlong) { return 0; }

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_registerProcessExitListener(JNIEnv*, jclass, jlong,
                                                                                              jint) {}

extern "C" JNIEXPORT jintArray JNICALL Java_com_tessaro_runtime_Callback_getExitedProcesses(JNIEnv*, jclass) {
  return nullptr;
}

// ---- output

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_messageToLogFile(JNIEnv* env, jclass,
                                                                                   jstring text) {
  guardNative(env, SOURCE, __LINE__, [&] { Logger::message(createXS(env, text)); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_messageToStdout(JNIEnv* env, jclass, jstring text) {
  guardNative(env, SOURCE, __LINE__, [&] { Logger::printToConsole(stdout, createXS(env, text)); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_messageToStderr(JNIEnv* env, jclass, jstring text) {
  guardNative(env, SOURCE, __LINE__, [&] { Logger::printToConsole(stderr, createXS(env, text)); });
}

// ---- ports and patterns

extern "C" JNIEXPORT jintArray JNICALL Java_com_tessaro_runtime_Callback_getFreePorts(JNIEnv* env, jclass, jint from,
                                                                                    jint to) {
  return guardNative(env, "MarkersOnSharedMemory", __LINE__, jintArray(), [&] {
    XVector<int, 10> ports;
    fillFreePorts(&ports, from, to);
    return newJIntArray(env, &ports);
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_validateMethodPattern(JNIEnv* env, jclass,
                                                                                           jstring pattern) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] {
    if (pattern == nullptr) return newJavaString(env, "methodPattern is null");
    XStringImpl<char> className, methodName, parameters, returnType, classAnnotation, methodAnnotation;
    XStringImpl<char> error = SignatureUtil::parseMethodPattern(createXS(env, pattern), className, methodName,
                                                                parameters, returnType, classAnnotation,
                                                                methodAnnotation);
    return error.length == 0 ? jstring() : newJavaString(env, error);
  });
}

// ---- dispatch by key

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_dispatchLong(JNIEnv* env, jclass, jstring key) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [&] { return dispatchLongImpl(env, key); });
}

extern "C" JNIEXPORT jobject JNICALL Java_com_tessaro_runtime_Callback_dispatchNullable(JNIEnv* env, jclass,
                                                                                      jstring key,
                                                                                      jobjectArray args) {
  return guardNative(env, SOURCE, __LINE__, jobject(), [&] { return dispatchNullableImpl(env, key, args); });
}

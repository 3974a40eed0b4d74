// The front end's dominator natives: the driver that fills a storage's
// dominators column (a kept result file first, else the input file, the
// caller's Runnable, and the output file), and Natives.dc, which turns an
// input file into an output file and answers with a result code. No Java
// array is held while files are written or the Runnable runs.
#include "analysis/AnalysisNatives.h"
#include "analysis/Dominators.h"
#include "analysis/NewDominatorSupport.h"
#include "foundation/FileUtils.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"

namespace {

// Logging that must not replace an exception about to reach Java.
void logQuietly(const XStringImpl<char>& text) noexcept {
  try {
    Logger::messageWithStats(text);
  } catch (...) {
  }
}

void computeDominators(JNIEnv* env, jstring inputString, jstring outputString, jstring idomString, jobject runnable,
                       jlong handle, jintArray rootsArray, jintArray includedArray) {
  Logger::messageWithStats("dc: 0");
  if (runnable == nullptr) Logger::error("assertion failed: value is NULL", STORAGE_NATIVES, 387);
  ObjectStorage* storage = storageOf(handle);
  XVector<int, 10> roots;
  XVector<int, 10> included;
  fillVectorFromJArray(env, &roots, rootsArray);
  fillVectorFromJArray(env, &included, includedArray);
  int rootCount = roots.length;
  // The set is read up to the storage's last object, the roots index it.
  if (!coversObjects(storage, included.length)) failAt(392);
  for (int i = 0; i < rootCount; i++) {
    if (roots.items[i] < 1 || roots.items[i] >= storage->objectCount) failAt(394);
  }
  XStringImpl<char> inputPath = createXS(env, inputString);
  XStringImpl<char> outputPath = createXS(env, outputString);
  XStringImpl<char> idomPath = createXS(env, idomString);

  long size = getFileSize(idomPath);
  if (size > 0) {
    XStringImpl<char> line = XStringImpl<char>("dc: reading existing file: ") + idomPath + " size=";
    line.appendLong(size);
    Logger::messageWithStats(line);
    if (NewDominatorSupport::readOutputFile(idomPath, storage, included.items, -1)) {
      Logger::messageWithStats("dc: reading done");
      Logger::messageWithStats("dc: end");
      return;
    }
    Logger::messageWithStats("dc: existing file cannot be read - let's create .idom anew");
  }

  XStringImpl<char> text = textAndNumber("dc: input creation: starting...\n  N=", storage->objectCount);
  text.append(" roots=");
  text.appendLong(rootCount);
  text.append("\n  ");
  text.append(inputPath);
  text.append(" -> ");
  text.append(outputPath);
  Logger::messageWithStats(text);
  int nodeCount = NewDominatorSupport::createInputFile(inputPath, storage, included.items, roots.items, rootCount);
  Logger::messageWithStats(textAndNumber("dc: input creation: ended, NC=", nodeCount));
  if (nodeCount == -1) {
    throwException(env, "dc: input file creation failed");
    return;
  }

  Logger::messageWithStats("dc: runnable...");
  jclass runnableClass = env->GetObjectClass(runnable);
  if (!env->ExceptionCheck()) {
    jmethodID run = env->GetMethodID(runnableClass, "run", "()V");
    env->DeleteLocalRef(runnableClass);
    if (run == nullptr) {
      if (env->ExceptionCheck()) env->ExceptionClear();
      throwException(env, "dc: run() not found");
      return;
    }
    env->CallVoidMethod(runnable, run);
  }
  if (env->ExceptionCheck()) {
    // The text is asked with the exception set aside; the same throwable is
    // pending again when the native returns.
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    XStringImpl<char> message;
    try {
      message = getExceptionMessage(env, thrown);
    } catch (...) {
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    logQuietly(XStringImpl<char>("dc: runnable: failed: ") + message);
    env->Throw(thrown);
    return;
  }

  Logger::messageWithStats("dc: reading...");
  if (!NewDominatorSupport::readOutputFile(outputPath, storage, included.items, nodeCount)) {
    Logger::messageWithStats("dc: read error");
    throwException(env, "dc: read error");
    return;
  }
  Logger::messageWithStats("dc: reading done");
  Logger::messageWithStats("dc: end");
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_tessaro_Natives_computeDominatorsImpl(JNIEnv* env, jclass, jstring inputPath,
                                                                      jstring outputPath, jstring idomPath,
                                                                      jobject runnable, jlong storage, jintArray roots,
                                                                      jintArray included) {
  GuardOutcome outcome = runGuarded(STORAGE_NATIVES, 491, [&] {
    computeDominators(env, inputPath, outputPath, idomPath, runnable, storage, roots, included);
  });
  if (outcome == GuardOutcome::Completed) return;
  raiseJavaFailure(env, outcome);
  logQuietly("dc: end");
}

JNIEXPORT jint JNICALL Java_com_tessaro_Natives_dc(JNIEnv* env, jclass, jstring inputPath, jstring outputPath,
                                                   jstring algorithm, jstring tempDirectory) {
  XStringImpl<char> paths[4];
  jstring strings[4] = {inputPath, outputPath, algorithm, tempDirectory};
  GuardOutcome outcome = runGuarded("Dominators", 174, [&] {
    for (int i = 0; i < 4; i++) paths[i] = createXS(env, strings[i]);
  });
  if (outcome == GuardOutcome::Completed) return nativesDc(paths[0], paths[1], paths[2], paths[3]);
  // Natives.dc answers with a code, never with a Java exception.
  if (env->ExceptionCheck()) env->ExceptionClear();
  jint code = outcome == GuardOutcome::OutOfMemory ? 100 : 101;
  logQuietly(textAndNumber("Natives_dc: return code ", code));
  return code;
}

}  // extern "C"

// The one call tree of the process in the "frame" table: a frame is a
// (parent frame, code point) pair, so one frame index stands for one whole
// call path. Also turns jmethodIDs into method indexes and locations into
// lines, converts JVMTI and signal-time stacks into frames, and renders
// diagnostic texts. Static only; every operation runs under ourLock.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XMap.h"
#include "foundation/XMapKeys.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

// A local variable of a method, for naming stack-local roots.
struct StackLocal {
  int slot;
  int name;  // string id, not pinned
  StackLocal(int slot, const char* name);
};

// One frame of a signal-time stack: the bytecode index in the line field.
struct AsyncCallFrame {
  int lineno;
  jmethodID method_id;
};

class XFrameStorage {
 public:
  static int ourVMStartFrame;
  static int ourUnknownAllocatorFrame;
  static int ourUnsampledThreadFrame;
  // The methods through which a carrier runs a virtual thread: the
  // continuation's entry from the carrier (enterSpecial) and the bottom of
  // the continuation's own frames (enter), where a stack taken while the
  // virtual thread mounts or unmounts may begin. The frames above them are
  // the virtual thread's. 0 until a stack shows them (never before Java 21).
  static int ourContinuationEntryMethods[2];

  // The child of frame with the code point, appended when missing.
  static int getChild(int frame, int codePoint);
  static int getChild(int frame, int method, int line);
  // Whether an ancestor of the frame runs the frame's method.
  static bool isRecursive(int frame);
  // The frame of the method that entered a probe callback: the callback and
  // whatever it called are cut off; 0 when nothing is left.
  static int findInstrumentedMethod(int frame);
  // The child of the root for a pseudo method of that name, made on first
  // need and kept in *stored (-1 until then).
  static int getPseudoFrame(int* stored, const char* methodName);
  // The method index of a frame's code point; 0 for the root.
  static int getMethodOfFrame(int frame);
  // The flags word of a method record; 0 when it has none.
  static int getMethodFlags(int method);
  // The frame, from this one towards the root, where a carrier runs a
  // virtual thread; 0 when the path shows none.
  static int findContinuationEntry(int frame);

  // Line of the location, 0 when unknown; cached per (method, location).
  static int getLineNumber(jmethodID id, int method, jlocation location);
  // Method index of the jmethodID, registered on first sight.
  static int getMethodById(JNIEnv* env, jmethodID id);

  static int fillCurrentFrameJVMTIForSampling(JNIEnv* env, const jvmtiStackInfo& stack);
  static int fillCurrentFrameForAsyncSampling(JNIEnv* env, int count, AsyncCallFrame* frames);
  static int fillCurrentFrameJvmtiForRoots(JNIEnv* env, const jvmtiStackInfo& stack,
                                           XMap<jmethodID, XVector<StackLocal*, 10>*>* locals);

  static XStringImpl<char> getMethodDescription(int method);
  static XStringImpl<char> getMethodDescriptionByFrame(int frame);
  static XStringImpl<char> getStackTraceByFrame(int frame);

  // Back to the state at library load, for a new database (tests, the attach after a failed one).
  static void reset();
};

// A class name of a generated lambda class without its per-instance suffix
// ("a.B$$Lambda$14.1234567" -> "a.B$$Lambda$14").
XStringImpl<char> cutLambdaSuffix(const XStringImpl<char>& className);

extern XMap<jmethodID, int>* ourMethodID2MethodIndex;
extern XMap<MethodAndLocation, int>* ourMethodAndLocation2Line;

// Which classes must never be retransformed: lambda forms and generated
// lambda classes, which the JVM cannot take back once rewritten, and the
// agent's own runtime classes.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XString.h"

// True for classes that must never be retransformed (the JDK's logged as
// such, with the probe that selected the class when one is named).
bool shouldNeverRetransform(const XStringImpl<char>& fullClassName,
                            const XStringImpl<char>& selectingProbe = XStringImpl<char>());

// Whether an interface has code for the load hook to instrument: a default
// or a static method (or may have: one not linked yet). Its static
// initialiser does not count: it has run.
bool interfaceHasCodeToInstrument(jclass interfaceClass);

// Whether one class of a retransformation can cause the error alone.
bool isClassRetransformFailure(jvmtiError error);

// Told of the classes a retransformation left out.
class RetransformFailures {
 public:
  // Classes [from, from + count) keep their bytes: one class that the JVM
  // refused for a fault of its own, or a range it refused for a reason of
  // its own (an error no single class explains, not split further).
  virtual void leftOut(int from, int count, jvmtiError error) = 0;

 protected:
  ~RetransformFailures() = default;
};

// The JVM retransforms one call's classes all or nothing: a call that one
// class fails is halved until every class that fails alone is found, so
// that one bad class leaves out itself and not the others. Without ourLock.
void retransformLeavingOutFailures(JNIEnv* jni, jclass* classes, int from, int count, RetransformFailures* failures);

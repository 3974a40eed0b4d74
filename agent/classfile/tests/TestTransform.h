// Test support: a transform built only from the bytecode editing kit, used
// to load edited JDK classes under the JVM's own verifier and to measure
// the kit. In every method with code it adds an int local set to 0 at entry,
// loads and pops it before every return and invoke, pads each insertion to
// a multiple of 4 with nops in methods with a switch, and (outside
// constructors) covers the code with a catch-all handler at its end that
// rethrows. Semantics are unchanged; bodies that are a lone return are left
// alone.
#pragma once

#include <string>
#include <vector>

class ClassFile;
class MethodInfo;

namespace kpxtest {

struct TransformCounts {
  long classes = 0;
  long methodsChanged = 0;
  // Methods left unchanged: too long afterwards, a 16-bit branch out of
  // reach, no free local slot, or jsr/ret.
  long methodsRefused = 0;
  // Methods whose body is a lone return: the JVM treats such a finalize()
  // as no finalizer at all, so they stay as they are.
  long methodsSkipped = 0;
  // Classes the model could not read or the kit refused as a whole.
  long classesFailed = 0;
};

// Transforms one method; false when it was left unchanged.
bool transformMethod(ClassFile& classFile, MethodInfo& method);
// Transforms every method of the class.
void transformClass(ClassFile& classFile, TransformCounts& counts);
// Parses, transforms and writes one class; false (out untouched) when the
// model or the kit failed on it.
bool transformClassBytes(const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                         TransformCounts& counts);

}  // namespace kpxtest

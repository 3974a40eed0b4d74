// Hand-assembled classes for the patterns javac never writes: a new
// without dup, dup_x1 after a new, code of an exact size, and a method that
// fits only without line calls.
#pragma once

#include <functional>

#include "agent/classfile/tests/ClassBytes.h"

namespace kpxtest {

inline int methodRef(ClassBytes& c, const std::string& cls, const std::string& name, const std::string& desc) {
  int k = c.cls(cls);
  int nat = c.entry(Out().u1(12).u2(c.utf8(name)).u2(c.utf8(desc)).bytes);
  return c.entry(Out().u1(10).u2(k).u2(nat).bytes);
}

struct AssembledMethod {
  int flags = 0x9;
  std::string name{};
  std::string descriptor{};
  int maxStack = 2;
  int maxLocals = 1;
  Bytes code{};
  // StackMapTable body (without its count) and number of frames.
  Bytes frames{};
  int frameCount = 0;
  bool lines = false;
};

// A public class `name` (superclass Object) with the methods that `build`
// makes; it may add pool entries for their code first.
inline Bytes assemble(const std::string& name, const std::function<std::vector<AssembledMethod>(ClassBytes&)>& build,
                      int major = 61) {
  ClassBytes c;
  c.major = major;
  c.basic(name);
  int code = c.utf8("Code");
  for (AssembledMethod& m : build(c)) {
    std::vector<Bytes> nested;
    if (m.lines) {
      nested.push_back(attribute(c.utf8("LineNumberTable"), Out().u2(1).u2(0).u2(1).bytes));
    }
    if (m.frameCount > 0) {
      nested.push_back(attribute(c.utf8("StackMapTable"), Out().u2(m.frameCount).raw(m.frames).bytes));
    }
    c.methods.push_back(member(m.flags, c.utf8(m.name), c.utf8(m.descriptor),
                               {attribute(code, codeBody(m.maxStack, m.maxLocals, m.code, {}, nested))}));
  }
  return c.build();
}

}  // namespace kpxtest

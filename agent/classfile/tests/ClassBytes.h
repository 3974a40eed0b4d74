// Test support: class files assembled byte by byte (pool, members,
// attributes), and parsing and writing them through the model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classfile/ClassFile.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"

namespace kpxtest {

using Bytes = std::vector<uint8_t>;

// Big-endian appenders.
struct Out {
  Bytes bytes;
  Out& u1(int v) { bytes.push_back(static_cast<uint8_t>(v)); return *this; }
  Out& u2(int v) { return u1(v >> 8).u1(v); }
  Out& u4(long v) { return u2(static_cast<int>(v >> 16)).u2(static_cast<int>(v)); }
  Out& raw(const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); return *this; }
  Out& text(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); return *this; }
};

// An attribute: u2 name, u4 length of the body, the body.
inline Bytes attribute(int nameIndex, const Bytes& body) {
  return Out().u2(nameIndex).u4(static_cast<long>(body.size())).raw(body).bytes;
}

// A member (field or method) with its attributes.
inline Bytes member(int flags, int name, int descriptor, const std::vector<Bytes>& attributes = {}) {
  Out out;
  out.u2(flags).u2(name).u2(descriptor).u2(static_cast<int>(attributes.size()));
  for (const Bytes& a : attributes) out.raw(a);
  return out.bytes;
}

// A Code attribute body.
inline Bytes codeBody(int maxStack, int maxLocals, const Bytes& code, const std::vector<Bytes>& exceptionEntries = {},
                      const std::vector<Bytes>& attributes = {}) {
  Out out;
  out.u2(maxStack).u2(maxLocals).u4(static_cast<long>(code.size())).raw(code);
  out.u2(static_cast<int>(exceptionEntries.size()));
  for (const Bytes& e : exceptionEntries) out.raw(e);
  out.u2(static_cast<int>(attributes.size()));
  for (const Bytes& a : attributes) out.raw(a);
  return out.bytes;
}

struct ClassBytes {
  Out pool;
  int count = 1;
  int major = 61;
  int flags = 0x21;
  int thisClass = 0;
  int superClass = 0;
  std::vector<int> interfaces;
  std::vector<Bytes> fields;
  std::vector<Bytes> methods;
  std::vector<Bytes> attributes;

  // Adds an entry (tag and body) taking slots pool slots; returns its index.
  int entry(const Bytes& bytes, int slots = 1) {
    pool.raw(bytes);
    int index = count;
    count += slots;
    return index;
  }
  std::map<std::string, int> texts;
  // One entry per text, as compilers write pools.
  int utf8(const std::string& s) {
    auto found = texts.find(s);
    if (found != texts.end()) return found->second;
    return texts[s] = entry(Out().u1(1).u2(static_cast<int>(s.size())).text(s).bytes);
  }
  int cls(const std::string& name) {
    int n = utf8(name);
    return entry(Out().u1(7).u2(n).bytes);
  }
  // this_class "Sample" with superclass java/lang/Object.
  ClassBytes& basic(const std::string& name = "Sample", const std::string& super = "java/lang/Object") {
    thisClass = cls(name);
    if (!super.empty()) superClass = cls(super);
    return *this;
  }

  Bytes build() const {
    Out out;
    out.u4(0xCAFEBABEL).u2(0).u2(major).u2(count).raw(pool.bytes);
    out.u2(flags).u2(thisClass).u2(superClass).u2(static_cast<int>(interfaces.size()));
    for (int i : interfaces) out.u2(i);
    for (const auto* list : {&fields, &methods, &attributes}) {
      out.u2(static_cast<int>(list->size()));
      for (const Bytes& b : *list) out.raw(b);
    }
    return out.bytes;
  }
};

// The bytes as the agent's byte vector.
inline std::unique_ptr<XVector<unsigned char, 10> > vectorOf(const Bytes& bytes) {
  auto v = std::make_unique<XVector<unsigned char, 10> >();
  for (uint8_t b : bytes) v->push(b);
  return v;
}

inline std::unique_ptr<ClassFile> parse(const Bytes& bytes) {
  auto v = vectorOf(bytes);
  DataInput in(*v);
  return std::make_unique<ClassFile>(in);
}

inline Bytes write(ClassFile& classFile) {
  XVector<unsigned char, 10> v;
  DataOutput out(v);
  classFile.writeClass(out);
  return Bytes(v.items, v.items + v.length);
}

inline std::string text(const XStringImpl<char>& s) { return std::string(s.text, s.length); }

}  // namespace kpxtest

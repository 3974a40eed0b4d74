// The tests' reader of the JDK's own heap dump (`jcmd <pid> GC.heap_dump`,
// the JVM's HPROF format): its classes with their names, superclasses and
// loaders, and the class of every instance, so that a memory snapshot's
// classes can be held against the JDK's. Object contents are skipped.
// Malformed input throws std::runtime_error naming the offset.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kpxtest {

struct HprofClass {
  std::string name;  // "java.lang.String", "int[]"
  uint64_t superclass = 0;
  uint64_t loader = 0;
};

struct HprofFile {
  std::map<uint64_t, HprofClass> classes;         // by class object id
  std::map<uint64_t, uint64_t> instanceClasses;   // instance id -> class id

  static HprofFile read(const std::string& path);
  // The class name of a class id, of an instance's class for an instance id;
  // empty when neither.
  std::string classNameOf(uint64_t id) const;
};

}  // namespace kpxtest

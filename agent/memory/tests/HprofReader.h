// The tests' reader of the JDK's own heap dump (`jcmd <pid> GC.heap_dump`,
// the JVM's HPROF format): its classes with their names, superclasses,
// loaders and instance fields, the class and field values of every
// instance and which objects are primitive arrays, so that a memory
// snapshot can be held against the JDK's. Array contents are skipped.
// Malformed input throws std::runtime_error naming the offset.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kpxtest {

struct HprofClass {
  std::string name;  // "java.lang.String", "int[]"
  uint64_t superclass = 0;
  uint64_t loader = 0;
  std::vector<std::pair<std::string, int>> instanceFields;  // name, basic type; its own, in order
};

struct HprofFile {
  int idSize = 8;
  std::map<uint64_t, HprofClass> classes;         // by class object id
  std::map<uint64_t, uint64_t> instanceClasses;   // instance id -> class id
  std::map<uint64_t, std::string> instanceValues;  // instance id -> its field values
  std::set<uint64_t> primitiveArrays;

  static HprofFile read(const std::string& path);
  // The class name of a class id, of an instance's class for an instance id;
  // empty when neither.
  std::string classNameOf(uint64_t id) const;
  // The value of the instance's reference field of that name (declared by
  // its class or a superclass); 0 for null or no such field.
  uint64_t referenceField(uint64_t instance, const std::string& name) const;
};

}  // namespace kpxtest

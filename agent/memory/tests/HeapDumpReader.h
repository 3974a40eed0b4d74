// The tests' reader of a memory snapshot's heap dump: name strings, class
// loads, the sub-records of every 0x1C record and the appended class
// references, decoded from a SnapshotFile. Malformed input throws
// std::runtime_error naming the offset.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"

namespace kpxtest {

struct ObjectInfo {
  int flags = 0;
  int64_t size = 0;
  int generation = 0;
  int persistentId = 0;
  int thread = 0;
  int frame = 0;
  int64_t timeMs = 0;
};

struct DumpField {
  int name = 0;
  int type = 0;
  int64_t value = 0;     // statics
  int modifiers = 0;     // instance fields
  size_t valueOffset = 0;
};

struct ClassDump {
  ObjectInfo info;
  int id = 0, superclass = 0, loader = 0, signers = 0, protectionDomain = 0;
  int instanceSize = 0;
  std::vector<DumpField> statics;
  std::vector<DumpField> instanceFields;
};

struct ObjectDump {
  int tag = 0;  // 0x21, 0x22 or 0x23
  ObjectInfo info;
  int id = 0;
  int classId = 0;   // 0x21, 0x22
  int length = 0;    // 0x22, 0x23 elements; 0x21 bytes
  int elementType = 0;
  std::string block;  // field block, element IDs or primitive elements
};

struct RootDump {
  int id = 0, kind = 0, thread = 0, threadObject = 0, frame = 0, name = 0;
};

struct HeapDump {
  std::map<int, std::string> utf8;
  struct LoadClass {
    int serial, classId, stackSerial, name;
  };
  std::vector<LoadClass> loads;
  std::map<int, ClassDump> classes;   // by class id
  std::vector<ObjectDump> objects;
  std::vector<RootDump> roots;
  // Appended: class id -> (cp index, object id) and interface ids.
  std::map<int, std::vector<std::pair<int, int> > > constantPool;
  std::map<int, std::vector<int> > interfaces;

  static HeapDump read(const SnapshotFile& file);
  static int hprofWidth(int type);
  // The class id whose name is the text; 0 when none.
  int classNamed(const std::string& name) const;
  // The class name of a class id; empty when none.
  std::string className(int classId) const;
  // The object record of an id; null when the dump has none.
  const ObjectDump* object(int id) const;
  // An instance field's value (an ID for a reference) by its name, declared
  // by the object's class or a superclass; throws when none has it.
  int64_t field(const ObjectDump& instance, const std::string& name) const;
  // The text of a java.lang.String instance (Latin-1 or UTF-16 value);
  // false when the object is no String or its value array is missing.
  bool stringText(int id, std::string* text) const;
  // The ID at an index of an object array's element block.
  static int elementAt(const std::string& block, int index);
  // Every ID a record names (0 for null), with where: instance fields,
  // array elements, class ids, superclasses, loaders, signers, protection
  // domains, static fields, constant pools, interfaces, roots and their
  // threads.
  struct Reference {
    int id;
    std::string where;
  };
  std::vector<Reference> references() const;

 private:
  std::map<int, size_t> myObjectIndex;
  std::map<int, std::string> myClassNames;
};

}  // namespace kpxtest

#include "agent/memory/tests/HeapDumpReader.h"

#include <stdexcept>

#include "memory/HprofTypes.h"

namespace kpxtest {
namespace {

[[noreturn]] void fail(const std::string& what, size_t at) {
  throw std::runtime_error(what + " at offset " + std::to_string(at));
}

int readShort(ByteCursor& in) {
  int high = in.readByte();
  return (high << 8) | in.readByte();
}

std::string readBytes(ByteCursor& in, int64_t count) {
  std::string bytes;
  for (int64_t i = 0; i < count; i++) bytes.push_back(static_cast<char>(in.readByte()));
  return bytes;
}

int64_t readValue(ByteCursor& in, int width) {
  int64_t value = 0;
  for (int i = 0; i < width; i++) value = (value << 8) | in.readByte();
  return value;
}

ObjectInfo readInfo(ByteCursor& in) {
  ObjectInfo info;
  info.flags = in.readByte();
  if ((info.flags & 0x04) == 0) fail("object info without 0x04", in.at());
  info.size = (info.flags & 0x08) != 0 ? in.readLong() : in.readInt();
  info.generation = in.readInt();
  if ((info.flags & 0x01) != 0) info.persistentId = in.readInt();
  if ((info.flags & 0x02) != 0) {
    info.thread = in.readInt();
    info.frame = in.readInt();
    info.timeMs = in.readLong();
  }
  return info;
}

void readSegment(ByteCursor& in, HeapDump& dump) {
  while (in.more()) {
    size_t at = in.at();
    int tag = in.readByte();
    if (tag == 0x20) {
      ClassDump c;
      c.info = readInfo(in);
      c.id = in.readInt();
      in.readInt();
      c.superclass = in.readInt();
      c.loader = in.readInt();
      c.signers = in.readInt();
      c.protectionDomain = in.readInt();
      in.readInt();
      in.readInt();
      c.instanceSize = in.readInt();
      if (readShort(in) != 0) fail("constant pool size", at);
      int statics = readShort(in);
      for (int i = 0; i < statics; i++) {
        DumpField f;
        f.name = in.readInt();
        f.type = in.readByte();
        f.valueOffset = in.at();
        f.value = readValue(in, HeapDump::hprofWidth(f.type));
        c.statics.push_back(f);
      }
      int instances = readShort(in);
      for (int i = 0; i < instances; i++) {
        DumpField f;
        f.name = in.readInt();
        f.type = in.readByte();
        f.modifiers = in.readInt();
        c.instanceFields.push_back(f);
      }
      if (!dump.classes.emplace(c.id, c).second) fail("second class dump of " + std::to_string(c.id), at);
    } else if (tag == 0x21 || tag == 0x22 || tag == 0x23) {
      ObjectDump o;
      o.tag = tag;
      o.info = readInfo(in);
      o.id = in.readInt();
      in.readInt();
      if (tag == 0x21) {
        o.classId = in.readInt();
        o.length = in.readInt();
        o.block = readBytes(in, o.length);
      } else if (tag == 0x22) {
        o.length = in.readInt();
        o.classId = in.readInt();
        o.block = readBytes(in, 4L * o.length);
      } else {
        o.length = in.readInt();
        o.elementType = in.readByte();
        o.block = readBytes(in, static_cast<int64_t>(o.length) * HeapDump::hprofWidth(o.elementType));
      }
      dump.objects.push_back(std::move(o));
    } else if (tag == 0xFF) {
      RootDump r;
      r.id = in.readInt();
      r.kind = in.readInt();
      r.thread = in.readInt();
      r.threadObject = in.readInt();
      r.frame = in.readInt();
      r.name = in.readInt();
      dump.roots.push_back(r);
    } else {
      fail("unknown sub-record " + std::to_string(tag), at);
    }
  }
}

}  // namespace

int HeapDump::hprofWidth(int type) {
  int width = ::hprofWidth(type);
  if (width == 0) throw std::runtime_error("bad HPROF type " + std::to_string(type));
  return width;
}

int HeapDump::classNamed(const std::string& name) const {
  for (const LoadClass& load : loads) {
    auto text = utf8.find(load.name);
    if (text != utf8.end() && text->second == name) return load.classId;
  }
  return 0;
}

std::string HeapDump::className(int classId) const {
  auto found = myClassNames.find(classId);
  return found == myClassNames.end() ? std::string() : found->second;
}

const ObjectDump* HeapDump::object(int id) const {
  auto found = myObjectIndex.find(id);
  return found == myObjectIndex.end() ? nullptr : &objects[found->second];
}

int64_t HeapDump::field(const ObjectDump& instance, const std::string& name) const {
  // The block holds the class's own fields, then its superclass's, and so on.
  size_t at = 0;
  for (int c = instance.classId; c != 0;) {
    auto found = classes.find(c);
    if (found == classes.end()) break;
    for (const DumpField& f : found->second.instanceFields) {
      int width = hprofWidth(f.type);
      auto fieldName = utf8.find(f.name);
      if (fieldName != utf8.end() && fieldName->second == name) {
        if (at + width > instance.block.size()) break;
        int64_t value = 0;
        for (int i = 0; i < width; i++) value = (value << 8) | static_cast<unsigned char>(instance.block[at + i]);
        return value;
      }
      at += width;
    }
    c = found->second.superclass;
  }
  throw std::runtime_error("no field " + name + " in object " + std::to_string(instance.id));
}

bool HeapDump::stringText(int id, std::string* text) const {
  const ObjectDump* string = object(id);
  if (string == nullptr || string->tag != 0x21 || className(string->classId) != "java.lang.String") return false;
  const ObjectDump* value = object(static_cast<int>(field(*string, "value")));
  if (value == nullptr || value->tag != 0x23) return false;
  text->clear();
  if (field(*string, "coder") == 0) {
    *text = value->block;
  } else {
    // UTF-16 in the JVM's (little-endian) order; the tests' texts are ASCII.
    for (size_t i = 0; i + 1 < value->block.size(); i += 2) text->push_back(value->block[i]);
  }
  return true;
}

int HeapDump::elementAt(const std::string& block, int index) {
  int value = 0;
  for (int i = 0; i < 4; i++) value = (value << 8) | static_cast<unsigned char>(block.at(4 * index + i));
  return value;
}

std::vector<HeapDump::Reference> HeapDump::references() const {
  std::vector<Reference> out;
  auto fieldName = [&](int id) { return utf8.count(id) != 0 ? utf8.at(id) : std::to_string(id); };
  for (const ObjectDump& o : objects) {
    std::string where = "object " + std::to_string(o.id);
    if (o.tag == 0x22) {
      for (int i = 0; i < o.length; i++) out.push_back({elementAt(o.block, i), where + "[" + std::to_string(i) + "]"});
    } else if (o.tag == 0x21) {
      size_t at = 0;
      for (int c = o.classId; c != 0 && classes.count(c) != 0; c = classes.at(c).superclass) {
        for (const DumpField& f : classes.at(c).instanceFields) {
          if (f.type == 2 && at + 4 <= o.block.size()) {
            out.push_back({elementAt(o.block.substr(at, 4), 0), where + "." + fieldName(f.name)});
          }
          at += hprofWidth(f.type);
        }
      }
    }
    if (o.tag != 0x23) out.push_back({o.classId, where + " class"});
  }
  for (const auto& [id, c] : classes) {
    std::string where = "class " + className(id);
    for (int named : {c.superclass, c.loader, c.signers, c.protectionDomain}) out.push_back({named, where});
    for (const DumpField& f : c.statics) {
      if (f.type == 2) out.push_back({static_cast<int>(f.value), where + " static " + fieldName(f.name)});
    }
  }
  for (const auto& [id, refs] : constantPool) {
    for (const auto& [index, named] : refs) out.push_back({named, "constant pool of " + className(id)});
  }
  for (const auto& [id, named] : interfaces) {
    for (int i : named) out.push_back({i, "interface of " + className(id)});
  }
  for (const RootDump& r : roots) {
    out.push_back({r.id, "root"});
    out.push_back({r.threadObject, "root's thread"});
  }
  return out;
}

HeapDump HeapDump::read(const SnapshotFile& file) {
  HeapDump dump;
  bool afterEnd = false;
  int tablesAfterEnd = 0;
  for (const SnapshotRecordInfo& record : file.records) {
    ByteCursor in(file.bytes, record.bodyOffset, record.bodyOffset + record.length);
    if (record.tag == 0x01) {
      int id = in.readInt();
      dump.utf8[id] = readBytes(in, record.length - 4);
    } else if (record.tag == 0x02) {
      LoadClass load;
      load.serial = in.readInt();
      load.classId = in.readInt();
      load.stackSerial = in.readInt();
      load.name = in.readInt();
      dump.loads.push_back(load);
    } else if (record.tag == 0x1C) {
      readSegment(in, dump);
    } else if (record.tag == 0x2C) {
      afterEnd = true;
    } else if (record.tag == 0x25 && afterEnd && ++tablesAfterEnd == 2) {
      while (in.more()) {
        size_t at = in.at();
        int kind = in.readByte();
        int id = in.readInt();
        int count = in.readInt();
        for (int i = 0; i < count; i++) {
          if (kind == 9) {
            int index = in.readInt();
            dump.constantPool[id].push_back({index, in.readInt()});
          } else if (kind == 8) {
            dump.interfaces[id].push_back(in.readInt());
          } else {
            fail("class reference kind " + std::to_string(kind), at);
          }
        }
      }
    }
  }
  for (size_t i = 0; i < dump.objects.size(); i++) dump.myObjectIndex[dump.objects[i].id] = i;
  for (const LoadClass& load : dump.loads) {
    auto text = dump.utf8.find(load.name);
    if (text != dump.utf8.end()) dump.myClassNames.emplace(load.classId, text->second);
  }
  return dump;
}

}  // namespace kpxtest

#include "agent/memory/tests/HprofReader.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "memory/HprofTypes.h"

namespace kpxtest {
namespace {

class Input {
 public:
  Input(const std::string& bytes, size_t from, size_t to) : myBytes(bytes), myAt(from), myEnd(to) {}
  bool more() const { return myAt < myEnd; }
  size_t at() const { return myAt; }
  uint64_t read(int width) {
    if (width < 0 || myAt + width > myEnd) fail("truncated");
    uint64_t value = 0;
    for (int i = 0; i < width; i++) value = (value << 8) | static_cast<unsigned char>(myBytes[myAt++]);
    return value;
  }
  void skip(uint64_t count) {
    if (count > myEnd - myAt) fail("truncated");
    myAt += count;
  }
  std::string text(uint64_t count) {
    if (count > myEnd - myAt) fail("truncated");
    std::string t = myBytes.substr(myAt, count);
    myAt += count;
    return t;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("HPROF: " + what + " at offset " + std::to_string(myAt));
  }

 private:
  const std::string& myBytes;
  size_t myAt;
  size_t myEnd;
};

// The JDK's ids may be eight bytes wide; -1 for no such type.
int typeWidth(int type, int idSize) {
  if (type == 2) return idSize;
  int width = hprofWidth(type);
  return width == 0 ? -1 : width;
}

// "java/lang/String" -> "java.lang.String", "[[I" -> "int[][]"; a hidden
// class's suffix separator reads as the agent writes it, a dot.
std::string javaName(const std::string& internal) {
  size_t dims = 0;
  while (dims < internal.size() && internal[dims] == '[') dims++;
  std::string element = internal.substr(dims);
  if (dims > 0) {
    static const std::map<char, std::string> primitives = {{'Z', "boolean"}, {'B', "byte"}, {'C', "char"},
                                                           {'S', "short"},   {'I', "int"},  {'J', "long"},
                                                           {'F', "float"},   {'D', "double"}};
    if (element.size() == 1 && primitives.count(element[0]) != 0) {
      element = primitives.at(element[0]);
    } else if (element.size() > 2 && element.front() == 'L' && element.back() == ';') {
      element = element.substr(1, element.size() - 2);
    }
  }
  for (char& c : element) {
    if (c == '/' || c == '+') c = '.';
  }
  for (size_t i = 0; i < dims; i++) element += "[]";
  return element;
}

void readSegment(Input& in, int idSize, HprofFile& file, std::map<uint64_t, uint64_t>& classNameIds,
                 std::map<uint64_t, std::vector<std::pair<uint64_t, int>>>& fieldNameIds) {
  while (in.more()) {
    int tag = static_cast<int>(in.read(1));
    switch (tag) {
      case 0xFF:  // root unknown
      case 0x05:  // sticky class
      case 0x07:  // monitor used
        in.skip(idSize);
        break;
      case 0x01:  // JNI global
        in.skip(2L * idSize);
        break;
      case 0x02:  // JNI local
      case 0x03:  // Java frame
      case 0x08:  // thread object
        in.skip(idSize + 8);
        break;
      case 0x04:  // native stack
      case 0x06:  // thread block
        in.skip(idSize + 4);
        break;
      case 0x20: {
        uint64_t id = in.read(idSize);
        in.skip(4);
        HprofClass& c = file.classes[id];
        c.superclass = in.read(idSize);
        c.loader = in.read(idSize);
        in.skip(4L * idSize + 4);
        int constants = static_cast<int>(in.read(2));
        for (int i = 0; i < constants; i++) {
          in.skip(2);
          int width = typeWidth(static_cast<int>(in.read(1)), idSize);
          if (width < 0) in.fail("bad constant type");
          in.skip(width);
        }
        int statics = static_cast<int>(in.read(2));
        for (int i = 0; i < statics; i++) {
          in.skip(idSize);
          int width = typeWidth(static_cast<int>(in.read(1)), idSize);
          if (width < 0) in.fail("bad static type");
          in.skip(width);
        }
        int fields = static_cast<int>(in.read(2));
        for (int i = 0; i < fields; i++) {
          uint64_t name = in.read(idSize);
          fieldNameIds[id].push_back({name, static_cast<int>(in.read(1))});
        }
        auto name = classNameIds.find(id);
        if (name == classNameIds.end()) in.fail("class dump without a class load");
        break;
      }
      case 0x21: {
        uint64_t id = in.read(idSize);
        in.skip(4);
        file.instanceClasses[id] = in.read(idSize);
        file.instanceValues[id] = in.text(in.read(4));
        break;
      }
      case 0x22: {
        in.skip(idSize + 4);
        uint64_t length = in.read(4);
        in.skip(idSize + length * idSize);
        break;
      }
      case 0x23: {
        file.primitiveArrays.insert(in.read(idSize));
        in.skip(4);
        uint64_t length = in.read(4);
        int width = typeWidth(static_cast<int>(in.read(1)), idSize);
        if (width < 0) in.fail("bad array type");
        in.skip(length * width);
        break;
      }
      default:
        in.fail("unknown heap dump sub-record " + std::to_string(tag));
    }
  }
}

}  // namespace

HprofFile HprofFile::read(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  std::string bytes = buffer.str();
  size_t magicEnd = bytes.find('\0');
  if (magicEnd == std::string::npos || bytes.compare(0, 13, "JAVA PROFILE ") != 0) {
    throw std::runtime_error("HPROF: no header in " + path);
  }
  Input in(bytes, magicEnd + 1, bytes.size());
  int idSize = static_cast<int>(in.read(4));
  in.skip(8);
  HprofFile file;
  file.idSize = idSize;
  std::map<uint64_t, std::string> utf8;
  std::map<uint64_t, uint64_t> classNameIds;
  std::map<uint64_t, std::vector<std::pair<uint64_t, int>>> fieldNameIds;
  while (in.more()) {
    int tag = static_cast<int>(in.read(1));
    in.skip(4);
    uint64_t length = in.read(4);
    size_t body = in.at();
    Input record(bytes, body, body + length);
    in.skip(length);
    if (tag == 0x01) {
      uint64_t id = record.read(idSize);
      utf8[id] = record.text(length - idSize);
    } else if (tag == 0x02) {
      record.skip(4);
      uint64_t classId = record.read(idSize);
      record.skip(4);
      classNameIds[classId] = record.read(idSize);
    } else if (tag == 0x0C || tag == 0x1C) {
      readSegment(record, idSize, file, classNameIds, fieldNameIds);
    }
  }
  for (auto& [id, c] : file.classes) {
    c.name = javaName(utf8[classNameIds[id]]);
    for (const auto& [name, type] : fieldNameIds[id]) c.instanceFields.push_back({utf8[name], type});
  }
  return file;
}

uint64_t HprofFile::referenceField(uint64_t instance, const std::string& name) const {
  auto values = instanceValues.find(instance);
  auto classId = instanceClasses.find(instance);
  if (values == instanceValues.end() || classId == instanceClasses.end()) return 0;
  // The values of the class's own fields first, then its superclass's.
  size_t at = 0;
  for (auto c = classes.find(classId->second); c != classes.end(); c = classes.find(c->second.superclass)) {
    for (const auto& [field, type] : c->second.instanceFields) {
      int width = typeWidth(type, idSize);
      if (field == name && type == 2) return Input(values->second, at, values->second.size()).read(idSize);
      at += width < 0 ? 0 : width;
    }
    if (c->second.superclass == 0) break;
  }
  return 0;
}

std::string HprofFile::classNameOf(uint64_t id) const {
  auto c = classes.find(id);
  if (c != classes.end()) return c->second.name;
  auto instance = instanceClasses.find(id);
  if (instance == instanceClasses.end()) return "";
  c = classes.find(instance->second);
  return c == classes.end() ? "" : c->second.name;
}

}  // namespace kpxtest

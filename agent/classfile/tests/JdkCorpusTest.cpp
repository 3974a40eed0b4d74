// Every class of the installed JDK's modules, parsed and written back: each
// must come back byte for byte, except that a class with code whose pool
// lacks the name "StackMapTable" gains exactly that entry at the end of its
// pool; module descriptors, which the model does not read, are reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "JmodReader.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"

namespace {

const char* const kJmods = "/usr/lib/jvm/java-17-openjdk-amd64/jmods";

struct PoolScan {
  bool ok = false;
  int count = 0;
  size_t end = 0;
  bool hasStackMapTableName = false;
};

// Walks the pool of the original bytes on its own, independent of the model.
PoolScan scanPool(const std::vector<unsigned char>& b) {
  PoolScan scan;
  if (b.size() < 10) return scan;
  scan.count = b[8] << 8 | b[9];
  size_t p = 10;
  for (int i = 1; i < scan.count; i++) {
    if (p >= b.size()) return scan;
    int tag = b[p++];
    size_t size;
    switch (tag) {
      case 1: {
        if (p + 2 > b.size()) return scan;
        size = 2 + (b[p] << 8 | b[p + 1]);
        if (size - 2 == 13 && p + size <= b.size() && std::memcmp(&b[p + 2], "StackMapTable", 13) == 0) {
          scan.hasStackMapTableName = true;
        }
        break;
      }
      case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18: size = 4; break;
      case 5: case 6: size = 8; i++; break;
      case 7: case 8: case 16: case 19: case 20: size = 2; break;
      case 15: size = 3; break;
      default: return scan;
    }
    p += size;
  }
  scan.end = p;
  scan.ok = p <= b.size();
  return scan;
}

bool hasCode(ClassFile& classFile) {
  for (int i = 0; i < classFile.getMethods().length; i++) {
    if (classFile.getMethods().items[i]->getCodeAttribute() != nullptr) return true;
  }
  return false;
}

struct Counts {
  long classes = 0;
  long identical = 0;
  long gainedName = 0;
  long reported = 0;
  std::vector<std::string> failures;
};

void roundTrip(const std::string& module, const std::string& name, const std::vector<unsigned char>& original,
               Counts& counts) {
  counts.classes++;
  std::string where = module + "!" + name;
  XVector<unsigned char, 10> input(original.data(), static_cast<int>(original.size()));
  XVector<unsigned char, 10> output;
  bool broken = false;
  bool gains = false;
  try {
    DataInput in(input);
    ClassFile classFile(in);
    broken = classFile.isBroken();
    if (!broken) {
      gains = classFile.getMajorVersion() >= 50 && hasCode(classFile);
      DataOutput out(output);
      classFile.writeClass(out);
    }
  } catch (const KPXRuntimeException&) {
    counts.failures.push_back(where + ": failed");
    return;
  }
  if (broken) {
    bool descriptor = name.size() >= 17 && name.compare(name.size() - 17, 17, "module-info.class") == 0;
    if (descriptor) {
      counts.reported++;
    } else {
      counts.failures.push_back(where + ": broken");
    }
    return;
  }
  PoolScan scan = scanPool(original);
  if (!scan.ok) {
    counts.failures.push_back(where + ": pool not scanned");
    return;
  }
  std::vector<unsigned char> expected = original;
  bool gained = gains && !scan.hasStackMapTableName;
  if (gained) {
    int count = scan.count + 1;
    expected[8] = static_cast<unsigned char>(count >> 8);
    expected[9] = static_cast<unsigned char>(count);
    static const unsigned char entry[] = {1, 0, 13, 'S', 't', 'a', 'c', 'k', 'M', 'a', 'p', 'T', 'a', 'b', 'l', 'e'};
    expected.insert(expected.begin() + static_cast<long>(scan.end), entry, entry + sizeof(entry));
  }
  std::vector<unsigned char> written(output.items, output.items + output.length);
  if (written != expected) {
    size_t at = 0;
    while (at < written.size() && at < expected.size() && written[at] == expected[at]) at++;
    counts.failures.push_back(where + ": differs at byte " + std::to_string(at) + " (written " +
                              std::to_string(written.size()) + ", expected " + std::to_string(expected.size()) + ")");
    return;
  }
  if (gained) {
    counts.gainedName++;
  } else {
    counts.identical++;
  }
}

TEST(JdkCorpus, EveryClassOfTheJdkModulesRoundTrips) {
  kpxtest::logDirectory();
  std::vector<std::string> modules = kpxtest::jmodFiles(kJmods);
  ASSERT_FALSE(modules.empty()) << "no .jmod files in " << kJmods;
  Counts counts;
  auto start = std::chrono::steady_clock::now();
  for (const std::string& path : modules) {
    std::string module = path.substr(path.rfind('/') + 1);
    std::string error = kpxtest::forEachJmodClass(
        path, [&](const std::string& name, const std::vector<unsigned char>& bytes) {
          roundTrip(module, name, bytes, counts);
        });
    ASSERT_EQ(error, "");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("classes %ld: identical %ld, gained \"StackMapTable\" %ld, module descriptors reported %ld, "
              "failures %zu (%.1f s)\n",
              counts.classes, counts.identical, counts.gainedName, counts.reported, counts.failures.size(), seconds);
  for (size_t i = 0; i < counts.failures.size() && i < 40; i++) std::printf("  %s\n", counts.failures[i].c_str());
  EXPECT_TRUE(counts.failures.empty());
  EXPECT_EQ(counts.reported, static_cast<long>(modules.size()));
  EXPECT_GT(counts.classes, 20000);
}

}  // namespace

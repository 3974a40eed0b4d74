// Every class of the installed JDK's modules, parsed and written back: each
// must come back byte for byte, except that a class with code whose pool
// lacks the name "StackMapTable" gains exactly that entry at the end of its
// pool; module descriptors, whose pool entries the model does not accept,
// are refused with their log line. What a class holds is read from its
// bytes, never from the model under test.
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

// What the original bytes say, read independently of the model.
struct Scan {
  bool ok = false;
  int major = 0;
  int count = 0;
  size_t poolEnd = 0;
  bool hasStackMapTableName = false;
  // The first tag the model does not accept, 0 when there is none; the scan
  // goes on past it, since the newer tags' sizes are known here.
  int unacceptedTag = 0;
  bool hasCode = false;  // a method with a Code attribute
};

bool accepted(int tag) {
  switch (tag) {
    case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 15: case 16:
    case 18:
      return true;
    default:
      return false;
  }
}

Scan scanClass(const std::vector<unsigned char>& b) {
  Scan scan;
  if (b.size() < 10) return scan;
  scan.major = b[6] << 8 | b[7];
  scan.count = b[8] << 8 | b[9];
  std::vector<bool> isCode(static_cast<size_t>(scan.count), false);
  size_t p = 10;
  for (int i = 1; i < scan.count; i++) {
    if (p >= b.size()) return scan;
    int tag = b[p++];
    if (!accepted(tag) && scan.unacceptedTag == 0) scan.unacceptedTag = tag;
    size_t size;
    switch (tag) {
      case 1: {
        if (p + 2 > b.size()) return scan;
        size = 2 + (b[p] << 8 | b[p + 1]);
        if (p + size > b.size()) return scan;
        std::string text(reinterpret_cast<const char*>(&b[p + 2]), size - 2);
        if (text == "StackMapTable") scan.hasStackMapTableName = true;
        if (text == "Code") isCode[static_cast<size_t>(i)] = true;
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
  scan.poolEnd = p;
  auto u2 = [&](size_t at) { return at + 2 <= b.size() ? b[at] << 8 | b[at + 1] : -1; };
  auto u4 = [&](size_t at) { return at + 4 <= b.size() ? static_cast<long>(u2(at)) << 16 | u2(at + 2) : -1L; };
  // Access flags, this class, super class, the interfaces.
  int interfaces = u2(p + 6);
  if (interfaces < 0) return scan;
  p += 8 + 2 * static_cast<size_t>(interfaces);
  for (int kind = 0; kind < 2; kind++) {  // fields, then methods
    int members = u2(p);
    if (members < 0) return scan;
    p += 2;
    for (int m = 0; m < members; m++) {
      int attributes = u2(p + 6);
      if (attributes < 0) return scan;
      p += 8;
      for (int a = 0; a < attributes; a++) {
        int name = u2(p);
        long length = u4(p + 2);
        if (name < 0 || length < 0) return scan;
        if (kind == 1 && name < scan.count && isCode[static_cast<size_t>(name)]) scan.hasCode = true;
        p += 6 + static_cast<size_t>(length);
      }
    }
  }
  scan.ok = p <= b.size();
  return scan;
}

struct Counts {
  long classes = 0;
  long identical = 0;
  long gainedName = 0;
  long reported = 0;
  long reportedModuleTag = 0;
  std::vector<std::string> failures;
};

void roundTrip(const std::string& module, const std::string& name, const std::vector<unsigned char>& original,
               Counts& counts) {
  counts.classes++;
  std::string where = module + "!" + name;
  Scan scan = scanClass(original);
  if (!scan.ok) {
    counts.failures.push_back(where + ": not scanned");
    return;
  }
  XVector<unsigned char, 10> input(original.data(), static_cast<int>(original.size()));
  XVector<unsigned char, 10> output;
  bool broken = false;
  auto parseAndWrite = [&] {
    DataInput in(input);
    ClassFile classFile(in);
    broken = classFile.isBroken();
    if (!broken) {
      DataOutput out(output);
      classFile.writeClass(out);
    }
  };
  std::string log;
  try {
    // The log is read back only where a line is due: reading it for every
    // class would dominate the run.
    if (scan.unacceptedTag != 0) {
      log = kpxtest::logAppendedBy(parseAndWrite);
    } else {
      parseAndWrite();
    }
  } catch (const KPXRuntimeException&) {
    counts.failures.push_back(where + ": failed");
    return;
  }
  if (scan.unacceptedTag != 0) {
    std::string line = "Unknown Constant Pool Info tag: " + std::to_string(scan.unacceptedTag);
    if (!broken) {
      counts.failures.push_back(where + ": read despite tag " + std::to_string(scan.unacceptedTag));
    } else if (log.find(": " + line + "\n") == std::string::npos) {
      counts.failures.push_back(where + ": no line \"" + line + "\" in: " + log);
    } else {
      counts.reported++;
      if (scan.unacceptedTag == 19) counts.reportedModuleTag++;
    }
    return;
  }
  if (broken) {
    counts.failures.push_back(where + ": broken");
    return;
  }
  std::vector<unsigned char> expected = original;
  bool gained = scan.major >= 50 && scan.hasCode && !scan.hasStackMapTableName;
  if (gained) {
    int count = scan.count + 1;
    expected[8] = static_cast<unsigned char>(count >> 8);
    expected[9] = static_cast<unsigned char>(count);
    static const unsigned char entry[] = {1, 0, 13, 'S', 't', 'a', 'c', 'k', 'M', 'a', 'p', 'T', 'a', 'b', 'l', 'e'};
    expected.insert(expected.begin() + static_cast<long>(scan.poolEnd), entry, entry + sizeof(entry));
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
  // One module descriptor per module, each refused at its module entry.
  EXPECT_EQ(counts.reported, static_cast<long>(modules.size()));
  EXPECT_EQ(counts.reportedModuleTag, counts.reported);
  EXPECT_GT(counts.classes, 20000);
}

}  // namespace

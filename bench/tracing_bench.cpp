// Tracing and allocation instrumentation (both flags) on every class of the
// JDK's modules: parse + instrument + write against parse + write alone,
// per class, in the same run. Prints totals, the per-class ratio's
// p50/p99/max and the classes LocaleNames_en and Character$UnicodeScript
// (whose <clinit> holds thousands of creations). Each class is timed in
// alternating rounds and its best time kept.
// Usage: ./build/tracing_bench [jmods directory] [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/classfile/tests/JmodReader.h"
#include "classfile/ClassFile.h"
#include "classfile/TracingInstrumentation.h"
#include "db/DB.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/Logger.h"

namespace {

struct Sample {
  std::string name;
  std::vector<unsigned char> bytes;
  double plain = 1e30;
  double edited = 1e30;
};

// Parses and writes the class, instrumenting it in between when asked;
// false when the model or the instrumentation refuses it.
bool roundTrip(const std::vector<unsigned char>& in, bool edit, bool* tooLong) {
  XVector<unsigned char, 10> bytes(in.data(), static_cast<int>(in.size()));
  try {
    DataInput input(bytes);
    ClassFile classFile(input);
    if (classFile.isBroken()) return false;
    if (edit) {
      instrumentForTracingAndAllocation(&classFile, tooLong,
                                        TracingAllocationRequest{.allocation = true, .tracing = true});
    }
    XVector<unsigned char, 10> out(static_cast<int>(in.size()) + 1024);
    DataOutput output(out);
    classFile.writeClass(output);
    return out.length > 0;
  } catch (const KPXRuntimeException&) {
    return false;
  }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  std::string jmods = argc > 1 ? argv[1] : "/usr/lib/jvm/java-17-openjdk-amd64/jmods";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char logDirectory[] = "/tmp/kpxbenchXXXXXX";
  if (mkdtemp(logDirectory) == nullptr) return 1;
  Logger::ourCustomLogDirectory = logDirectory;
  Logger::ourQuiet = true;
  DB::createAndInitializeDB(3600);

  std::vector<Sample> samples;
  for (const std::string& path : kpxtest::jmodFiles(jmods)) {
    std::string error = kpxtest::forEachJmodClass(
        path, [&](const std::string& entry, const std::vector<unsigned char>& bytes) {
          if (entry.size() >= 17 && entry.compare(entry.size() - 17, 17, "module-info.class") == 0) return;
          samples.push_back({entry, bytes});
        });
    if (!error.empty()) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  }

  long refused = 0;
  long tooLong = 0;
  for (int round = 0; round < rounds; round++) {
    for (Sample& s : samples) {
      bool classTooLong = false;
      auto start = std::chrono::steady_clock::now();
      bool plainOk = roundTrip(s.bytes, false, &classTooLong);
      auto middle = std::chrono::steady_clock::now();
      bool editedOk = roundTrip(s.bytes, true, &classTooLong);
      auto end = std::chrono::steady_clock::now();
      s.plain = std::min(s.plain, seconds(middle - start));
      s.edited = std::min(s.edited, seconds(end - middle));
      if (round == 0) {
        refused += !plainOk || !editedOk;
        tooLong += classTooLong;
      }
    }
  }

  double plainTotal = 0;
  double editedTotal = 0;
  std::vector<double> ratios;
  std::vector<const Sample*> named;
  for (const Sample& s : samples) {
    plainTotal += s.plain;
    editedTotal += s.edited;
    ratios.push_back(s.edited / s.plain);
    if (s.name.find("/LocaleNames_en.class") != std::string::npos ||
        s.name.find("/Character$UnicodeScript.class") != std::string::npos) {
      named.push_back(&s);
    }
  }
  std::printf("classes %zu (refused %ld, too long %ld), rounds %d\n", samples.size(), refused, tooLong, rounds);
  std::printf("parse+write            total %8.1f ms\n", plainTotal * 1e3);
  std::printf("parse+instrument+write total %8.1f ms  ratio %.2fx (target <= 3x)\n", editedTotal * 1e3,
              editedTotal / plainTotal);
  std::printf("per-class ratio        p50 %.2fx  p99 %.2fx  max %.2fx\n", percentile(ratios, 0.5),
              percentile(ratios, 0.99), percentile(ratios, 1.0));
  for (const Sample* s : named) {
    std::printf("%s (%zu bytes): %.2f ms vs %.2f ms, ratio %.2fx\n", s->name.c_str(), s->bytes.size(),
                s->edited * 1e3, s->plain * 1e3, s->edited / s->plain);
  }
  return 0;
}

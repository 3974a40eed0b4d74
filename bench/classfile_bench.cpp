// The bytecode editing kit on every class of the JDK's modules: parse +
// the test transform + write against parse + write alone, per class, in
// the same run. Prints totals, the per-class ratio's p50/p99/max and the
// classes named LocaleNames_en (the CLDR one is among the largest). Each class is timed in alternating rounds
// and its best time kept, which keeps scheduler noise out of the ratios.
// Usage: ./build/classfile_bench [jmods directory] [rounds]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/classfile/tests/TestTransform.h"
#include "bench/support/corpus_timing.h"
#include "classfile/ClassFile.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"

namespace {

// Parses and writes the class, transforming it in between when asked;
// false when the model refuses it.
bool roundTrip(const std::vector<unsigned char>& in, bool edit, kpxtest::TransformCounts& counts) {
  XVector<unsigned char, 10> bytes(static_cast<int>(in.size()));
  std::copy(in.begin(), in.end(), bytes.items);
  bytes.length = static_cast<int>(in.size());
  try {
    DataInput input(bytes);
    ClassFile classFile(input);
    if (classFile.isBroken()) return false;
    if (edit) kpxtest::transformClass(classFile, counts);
    XVector<unsigned char, 10> out(static_cast<int>(in.size()) + 1024);
    DataOutput output(out);
    classFile.writeClass(output);
    return out.length > 0;
  } catch (const KPXRuntimeException&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string jmods = argc > 1 ? argv[1] : "/usr/lib/jvm/java-17-openjdk-amd64/jmods";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string logDirectory = kpxbench::quietLogging();
  if (logDirectory.empty()) return 1;

  std::vector<kpxbench::CorpusSample> samples = kpxbench::readCorpus(jmods);
  kpxtest::TransformCounts counts;
  kpxtest::TransformCounts roundCounts;
  long refused = 0;
  kpxbench::timeCorpus(
      samples, rounds, [&](const std::vector<unsigned char>& bytes, bool edit) { return roundTrip(bytes, edit, roundCounts); },
      [&](bool plainOk, bool editedOk) {
        if (!plainOk || !editedOk) refused++;
        counts.classes += roundCounts.classes;
        counts.methodsChanged += roundCounts.methodsChanged;
        counts.methodsRefused += roundCounts.methodsRefused;
        roundCounts = kpxtest::TransformCounts();
      });

  kpxbench::CorpusTotals totals = kpxbench::corpusTotals(samples);
  std::printf("classes %zu (refused by the model %ld), methods changed %ld, refused %ld, rounds %d\n",
              samples.size(), refused, counts.methodsChanged, counts.methodsRefused, rounds);
  std::printf("parse+write           total %8.1f ms\n", totals.plain * 1e3);
  std::printf("parse+transform+write total %8.1f ms  ratio %.2fx (target <= 2x)\n", totals.edited * 1e3,
              totals.edited / totals.plain);
  std::printf("per-class ratio       p50 %.2fx  p99 %.2fx  max %.2fx\n", kpxbench::percentile(totals.ratios, 0.5),
              kpxbench::percentile(totals.ratios, 0.99), kpxbench::percentile(totals.ratios, 1.0));
  for (const kpxbench::CorpusSample* locale : kpxbench::namedSamples(samples, {"/LocaleNames_en.class"})) {
    kpxbench::printSample(*locale);
  }
  std::filesystem::remove_all(logDirectory);
  return 0;
}

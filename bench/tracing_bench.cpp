// Tracing and allocation instrumentation (both flags) on every class of the
// JDK's modules: parse + instrument + write against parse + write alone,
// per class, in the same run. Prints totals, the per-class ratio's
// p50/p99/max and the classes LocaleNames_en and Character$UnicodeScript
// (whose <clinit> holds thousands of creations). Each class is timed in
// alternating rounds and its best time kept.
// Usage: ./build/tracing_bench [jmods directory] [rounds]
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/corpus_timing.h"
#include "classfile/ClassFile.h"
#include "classfile/TracingInstrumentation.h"
#include "db/DB.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  std::string jmods = argc > 1 ? argv[1] : "/usr/lib/jvm/java-17-openjdk-amd64/jmods";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (kpxbench::quietLogging().empty()) return 1;
  DB::createAndInitializeDB(3600);

  std::vector<kpxbench::CorpusSample> samples = kpxbench::readCorpus(jmods);
  long refused = 0;
  long tooLong = 0;
  bool classTooLong = false;
  kpxbench::timeCorpus(
      samples, rounds,
      [&](const std::vector<unsigned char>& bytes, bool edit) { return roundTrip(bytes, edit, &classTooLong); },
      [&](bool plainOk, bool editedOk) {
        refused += !plainOk || !editedOk;
        tooLong += classTooLong;
        classTooLong = false;
      });

  kpxbench::CorpusTotals totals = kpxbench::corpusTotals(samples);
  std::printf("classes %zu (refused %ld, too long %ld), rounds %d\n", samples.size(), refused, tooLong, rounds);
  std::printf("parse+write            total %8.1f ms\n", totals.plain * 1e3);
  std::printf("parse+instrument+write total %8.1f ms  ratio %.2fx (target <= 3x)\n", totals.edited * 1e3,
              totals.edited / totals.plain);
  std::printf("per-class ratio        p50 %.2fx  p99 %.2fx  max %.2fx\n", kpxbench::percentile(totals.ratios, 0.5),
              kpxbench::percentile(totals.ratios, 0.99), kpxbench::percentile(totals.ratios, 1.0));
  for (const kpxbench::CorpusSample* s :
       kpxbench::namedSamples(samples, {"/LocaleNames_en.class", "/Character$UnicodeScript.class"})) {
    kpxbench::printSample(*s);
  }
  return 0;
}

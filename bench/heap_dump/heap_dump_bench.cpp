// The memory snapshot of a JVM holding about 3 million live objects next to
// `jcmd <pid> GC.heap_dump` of the same heap in the same run: time (the
// heap dump's net of `jcmd VM.version`, the tool's own start), file size
// and bytes per object, and the snapshot's peak memory beyond the heap
// (VmHWM after a reset through /proc/self/clear_refs) per object, for a
// first snapshot (the JVM's tag table grows to every object) and a second.
// Not run by ctest: ./build/heap_dump_bench (KPX_BENCH_OPTIONS: more agent options)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> run(const std::string& command) {
  std::map<std::string, std::string> values;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return values;
  char line[4096];
  while (fgets(line, sizeof(line), out) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    fprintf(stderr, "  %s\n", text.c_str());
  }
  pclose(out);
  return values;
}

double number(std::map<std::string, std::string>& values, const char* key) {
  return values.count(key) ? atof(values[key].c_str()) : 0;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kpxheapbench-XXXXXX";
  std::string scratch = mkdtemp(pattern);
  // Extra agent options, e.g. _region_limit_mb=1 to patch through a few pages.
  const char* extra = getenv("KPX_BENCH_OPTIONS");
  std::string command = std::string(KPX_JAVA) + " -Xmx2g -agentpath:" + KPX_AGENT_LIBRARY +
                        "=_no_java_version_check,logdir=" + scratch + ",tmpdir=" + scratch +
                        (extra != nullptr && *extra != 0 ? std::string(",") + extra : std::string()) + " -cp " +
                        KPX_BENCH_CLASSES + " HeapDumpBench " + scratch + "/bench.snp " + scratch +
                        "/bench.hprof " + KPX_JCMD + " 2>&1";
  std::map<std::string, std::string> v = run(command);
  std::string snapshot = scratch + "/bench.snp";
  std::string reader = std::string("grep -a -o 'tagCount=[0-9]*' ") + scratch + "/*.log | tail -1";
  std::map<std::string, std::string> counted = run(reader);
  double objects = 0;
  for (auto& [key, value] : counted) objects = atof(value.c_str());
  double snapshotMs = number(v, "snapshot_ms");
  double dumpMs = number(v, "heap_dump_ms") - number(v, "jcmd_ms");
  double peakKb = number(v, "hwm_after_kb") - number(v, "hwm_before_kb");
  printf("memory snapshot: %s, %.0f objects\n", v["snapshot_result"].c_str(), objects);
  printf("time: snapshot %.0f ms, heap dump %.0f ms (net of jcmd start %.0f ms), ratio %.2f (target <= 2)\n",
         snapshotMs, dumpMs, number(v, "jcmd_ms"), dumpMs > 0 ? snapshotMs / dumpMs : 0);
  printf("file: snapshot %.1f MB (%.1f bytes/object), heap dump %.1f MB (%.1f bytes/object)\n",
         number(v, "snapshot_bytes") / 1e6, objects > 0 ? number(v, "snapshot_bytes") / objects : 0,
         number(v, "heap_dump_bytes") / 1e6, objects > 0 ? number(v, "heap_dump_bytes") / objects : 0);
  printf("peak memory beyond the heap: %.1f MB, %.1f bytes/object (target <= 16 + buffer and layouts)\n",
         peakKb / 1024, objects > 0 ? peakKb * 1024 / objects : 0);
  double secondKb = number(v, "second_hwm_growth_kb");
  printf("second snapshot, the JVM's tag table already full: %.0f ms, peak %.1f MB, %.1f bytes/object\n",
         number(v, "second_snapshot_ms"), secondKb / 1024, objects > 0 ? secondKb * 1024 / objects : 0);
  if (getenv("KPX_BENCH_KEEP") != nullptr) return 0;
  std::string cleanup = "rm -rf " + scratch;
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}

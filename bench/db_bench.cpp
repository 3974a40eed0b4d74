// The database's hot lookups, each next to a peer doing the same work in
// the same run: the string pool (every text) and the method registry
// (every loaded method) against std::unordered_map, the thread-frame index
// (every sample and event) against a plain two-level array. Then one string
// collection at 10,000 and 100,000 texts and the empty database's size.
// Times are per lookup; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "db/ThreadFrameIndex.h"
#include "db/XMethod.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kBatch = 1024;

void destroyDatabase() {
  delete ourOldestFinishedThreads;
  delete ourVMStartThread;
  delete ourUnknownAllocatorThread;
  delete ourThreadUnknown;
  delete ourDB;
  ourDB = nullptr;
  ourMethodTable = nullptr;
  ourFrameTable = nullptr;
  StringPool::reset();
  XMethod::reset();
  ThreadInfo::reset();
}

std::string text(const char* kind, int i) {
  return "com.example.module" + std::to_string(i % 97) + "." + kind + std::to_string(i);
}

// A fixed pseudo-random visiting order, the same for the agent and its peer.
std::vector<int> visitOrder(int size, int count) {
  std::vector<int> order(count);
  unsigned x = 2463534242u;
  for (int& v : order) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<int>(x % static_cast<unsigned>(size));
  }
  return order;
}

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
typedef std::unordered_map<std::string, int, Hash, std::equal_to<> > PeerStrings;

struct Fixture {
  std::vector<std::string> texts;
  std::vector<int> order;
  Fixture() : order(visitOrder(kEntries, 1 << 16)) {
    for (int i = 0; i < kEntries; i++) texts.push_back(text("ClassName", i));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StringPoolHit(benchmark::State& state) {
  Fixture& f = fixture();
  DB::createAndInitializeDB(3600);
  for (const std::string& t : f.texts) StringPool::getStrIDImpl(t.c_str(), false);
  size_t at = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      benchmark::DoNotOptimize(StringPool::getStrIDImpl(f.texts[f.order[at++ & 0xffff]].c_str(), false));
    }
  }
  destroyDatabase();
}
BENCHMARK(BM_StringPoolHit);

void BM_PeerStringHit(benchmark::State& state) {
  Fixture& f = fixture();
  PeerStrings map;
  for (int i = 0; i < kEntries; i++) map.emplace(f.texts[i], i + 1);
  size_t at = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      benchmark::DoNotOptimize(map.find(std::string_view(f.texts[f.order[at++ & 0xffff]].c_str()))->second);
    }
  }
}
BENCHMARK(BM_PeerStringHit);

// Misses: texts seen for the first time, pooled (copied, given an id and a
// record) in batches of 100,000 into a fresh pool.
void BM_StringPoolMiss(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    DB::createAndInitializeDB(3600);
    state.ResumeTiming();
    for (const std::string& t : f.texts) benchmark::DoNotOptimize(StringPool::getStrIDImpl(t.c_str(), false));
    state.PauseTiming();
    destroyDatabase();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StringPoolMiss)->Iterations(20);

void BM_PeerStringMiss(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto* map = new PeerStrings();
    state.ResumeTiming();
    int id = 1;
    for (const std::string& t : f.texts) {
      const char* c = t.c_str();
      auto found = map->find(std::string_view(c));
      benchmark::DoNotOptimize(found == map->end() ? map->emplace(c, id++).first->second : found->second);
    }
    state.PauseTiming();
    delete map;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PeerStringMiss)->Iterations(20);

struct Method {
  XStringImpl<char> className, name, parameters, returnType, source;
};

std::vector<Method> methods() {
  std::vector<Method> list;
  for (int i = 0; i < kEntries; i++) {
    list.push_back(Method{XStringImpl<char>(text("Type", i / 10).c_str()),
                          XStringImpl<char>(("method" + std::to_string(i % 10)).c_str()),
                          XStringImpl<char>(i % 3 == 0 ? "()" : "(int, java.lang.String)"),
                          XStringImpl<char>(i % 2 == 0 ? "void" : "java.lang.Object"),
                          XStringImpl<char>(("Type" + std::to_string(i / 10) + ".java").c_str())});
  }
  return list;
}

void BM_MethodRegistryHit(benchmark::State& state) {
  Fixture& f = fixture();
  static std::vector<Method> list = methods();
  DB::createAndInitializeDB(3600);
  {
    LockHolder lock(&ourLock, "db_bench:1");
    for (const Method& m : list) XMethod::getByName(m.className, m.name, m.parameters, m.returnType, m.source, false);
  }
  size_t at = 0;
  for (auto _ : state) {
    LockHolder lock(&ourLock, "db_bench:2");
    for (int i = 0; i < kBatch; i++) {
      const Method& m = list[f.order[at++ & 0xffff]];
      benchmark::DoNotOptimize(XMethod::getByName(m.className, m.name, m.parameters, m.returnType, m.source, false));
    }
  }
  destroyDatabase();
}
BENCHMARK(BM_MethodRegistryHit);

struct PeerKey {
  int k[5];
  bool operator==(const PeerKey& o) const { return std::memcmp(k, o.k, sizeof(k)) == 0; }
};
struct PeerKeyHash {
  size_t operator()(const PeerKey& key) const {
    size_t h = 0;
    for (int v : key.k) h = h * 31 + std::hash<int>()(v);
    return h;
  }
};

// The same work with standard maps: five texts to ids, then the key to an index.
void BM_PeerMethodHit(benchmark::State& state) {
  Fixture& f = fixture();
  static std::vector<Method> list = methods();
  PeerStrings strings;
  std::unordered_map<PeerKey, int, PeerKeyHash> keys;
  auto id = [&](const XStringImpl<char>& s) {
    auto found = strings.find(std::string_view(s.text, s.length));
    if (found != strings.end()) return found->second;
    int next = static_cast<int>(strings.size()) + 1;
    strings.emplace(std::string(s.text, s.length), next);
    return next;
  };
  int next = 1;
  for (const Method& m : list) {
    PeerKey key{{id(m.name), id(m.parameters), id(m.className), id(m.returnType), id(m.source)}};
    keys.emplace(key, next++);
  }
  size_t at = 0;
  for (auto _ : state) {
    LockHolder lock(&ourLock, "db_bench:3");
    for (int i = 0; i < kBatch; i++) {
      const Method& m = list[f.order[at++ & 0xffff]];
      PeerKey key{{id(m.name), id(m.parameters), id(m.className), id(m.returnType), id(m.source)}};
      benchmark::DoNotOptimize(keys.find(key)->second);
    }
  }
}
BENCHMARK(BM_PeerMethodHit);

constexpr int kThreads = 64;
constexpr int kFrames = 4096;

void BM_ThreadFrameIndexHit(benchmark::State& state) {
  DB::createAndInitializeDB(3600);
  ThreadFrameIndex* tfi = ourDB->threadFrameIndex;
  for (int t = 0; t < kThreads; t++) {
    for (int frame = 0; frame < kFrames; frame++) tfi->getTFI(t, frame, true);
  }
  std::vector<int> order = visitOrder(kThreads * kFrames, 1 << 16);
  size_t at = 0;
  for (auto _ : state) {
    // Summed, so that both sides are free to keep their base pointers in registers.
    long sum = 0;
    for (int i = 0; i < kBatch; i++) {
      int pair = order[at++ & 0xffff];
      sum += tfi->getTFI(pair / kFrames, pair % kFrames, false);
    }
    benchmark::DoNotOptimize(sum);
  }
  destroyDatabase();
}
BENCHMARK(BM_ThreadFrameIndexHit);

void BM_PeerTwoLevelArray(benchmark::State& state) {
  std::vector<std::vector<int> > table(kThreads, std::vector<int>(kFrames));
  int next = 1;
  for (auto& row : table) {
    for (int& cell : row) cell = next++;
  }
  std::vector<int> order = visitOrder(kThreads * kFrames, 1 << 16);
  size_t at = 0;
  for (auto _ : state) {
    long sum = 0;
    for (int i = 0; i < kBatch; i++) {
      int pair = order[at++ & 0xffff];
      sum += table[pair / kFrames][pair % kFrames];
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PeerTwoLevelArray);

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nsPerIteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

void printRatio(Collector& c, const char* what, const char* mine, const char* peer, double perIteration,
                double limit) {
  if (!c.nsPerIteration.count(mine) || !c.nsPerIteration.count(peer)) return;
  double a = c.nsPerIteration[mine] / perIteration;
  double b = c.nsPerIteration[peer] / perIteration;
  std::printf("%-34s %8.1f ns  peer %8.1f ns  ratio %.2f (limit %.1f)\n", what, a, b, a / b, limit);
}

void collectionAt(int texts) {
  DB::createAndInitializeDB(3600);
  for (int i = 0; i < texts; i++) StringPool::getStrIDImpl(text("Collected", i).c_str(), false);
  auto start = std::chrono::steady_clock::now();
  {
    LockHolder lock(&ourLock, "db_bench:4");
    StringPool::collectGarbageStrings(lock);
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("string collection at %6d texts: %7.2f ms, %d remain\n", texts, ms, ourString2ID->count);
  destroyDatabase();
}

void emptyDatabaseSize() {
  struct mallinfo2 before = mallinfo2();
  DB::createAndInitializeDB(3600);
  struct mallinfo2 after = mallinfo2();
  long total = 0;
  XStringImpl<char> stats = ourDB->getStatistics();
  const char* at = std::strstr(stats.text, "Total size: ");
  std::printf("empty database (telemetry 3600): heap %zu bytes; %s", after.uordblks - before.uordblks,
              at == nullptr ? "\n" : at);
  (void)total;
  destroyDatabase();
}

}  // namespace

int main(int argc, char** argv) {
  char directory[] = "/tmp/kpxbenchXXXXXX";
  if (mkdtemp(directory) != nullptr) Logger::ourCustomLogDirectory = directory;
  Logger::ourQuiet = true;
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\nper lookup, next to a peer in the same run:\n");
  printRatio(collector, "getStrIDImpl hit (1e5 texts)", "BM_StringPoolHit", "BM_PeerStringHit", kBatch, 1.5);
  printRatio(collector, "getStrIDImpl miss (1e5 new texts)", "BM_StringPoolMiss/iterations:20",
             "BM_PeerStringMiss/iterations:20", kEntries, 1.5);
  printRatio(collector, "getByName hit (1e5 methods)", "BM_MethodRegistryHit", "BM_PeerMethodHit", kBatch, 1.5);
  printRatio(collector, "getTFI hit", "BM_ThreadFrameIndexHit", "BM_PeerTwoLevelArray", kBatch, 2.0);
  std::printf("\n");
  collectionAt(10000);
  collectionAt(100000);
  emptyDatabaseSize();
  benchmark::Shutdown();
  return 0;
}

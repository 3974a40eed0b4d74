// Dominators of a 10^7-node heap-like graph (a random spanning forest from a
// few hundred roots plus three extra references per node), read from an
// input file in the page cache: the in-memory semi-NCA computation next to
// Boost.Graph's Lengauer-Tarjan on the same file, and next to the floor of
// one pass summing the file's integers; the low-memory computation next to
// the in-memory one, each in a fresh kpx_dc process. Then, on a storage of
// the same objects, the marking walk and the depth search next to plain
// walks over flat arrays, and the input and output files of the driver
// beside the computation; the reference table's iterator next to plain int
// arrays. Peak memory is measured in fresh processes. Ratios are printed at
// the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dominator_tree.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis/AnalysisNatives.h"
#include "analysis/Dominators.h"
#include "analysis/NewDominatorSupport.h"
#include "analysis/ObjectStorage.h"
#include "analysis/RefTable.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/SnapshotWriter.h"

namespace {

constexpr int BUFFER_SIZE = 1048576;

int ourNodes = 10000000;
long ourEdges = 0;
std::string ourDirectory;
std::string ourInput;

// Best seconds per benchmark, for the summary.
double ourSncaSeconds = 0, ourBoostSeconds = 0, ourFloorSeconds = 0, ourIteratorSeconds = 0, ourCsrSeconds = 0,
       ourFlatSeconds = 0;

long ourBoostPeakKb = -1;

// Fresh kpx_dc processes: seconds and peak memory of each algorithm.
double ourSncaFreshSeconds = 0, ourLowMemFreshSeconds = 0;
long ourSncaFreshKb = -1, ourLowMemFreshKb = -1;

// The storage natives' walks and files next to plain flat-array walks.
double ourMarkSeconds = 0, ourPlainMarkSeconds = 0, ourDepthSeconds = 0, ourPlainDepthSeconds = 0,
       ourCreateInputSeconds = 0, ourReadOutputSeconds = 0, ourStorageDcSeconds = 0;

void keepBest(double* slot, double seconds) {
  if (*slot == 0 || seconds < *slot) *slot = seconds;
}

// The input file: node count, per node its count and targets, the roots.
void writeGraph(const std::string& path, int n, int rootCount, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<int> order(n - 1);
  for (int i = 0; i < n - 1; i++) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<int> parent(n, 0);
  for (int i = rootCount; i < n - 1; i++) parent[order[i]] = order[random() % static_cast<uint64_t>(i)];
  std::vector<int> firstChild(n + 1, 0);
  for (int v = 1; v < n; v++) {
    if (parent[v] != 0) firstChild[parent[v] + 1]++;
  }
  for (int v = 0; v < n; v++) firstChild[v + 1] += firstChild[v];
  std::vector<int> children(firstChild[n]);
  std::vector<int> fill(firstChild.begin(), firstChild.end() - 1);
  for (int v = 1; v < n; v++) {
    if (parent[v] != 0) children[fill[parent[v]]++] = v;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  SnapshotWriter writer(fd, AbstractWriter::LITTLE_ENDIAN_ORDER);
  writer.writeInt(n);
  ourEdges = 0;
  for (int v = 1; v < n; v++) {
    int count = firstChild[v + 1] - firstChild[v];
    writer.writeInt(count + 3);
    for (int j = firstChild[v]; j < firstChild[v + 1]; j++) writer.writeInt(children[j]);
    for (int k = 0; k < 3; k++) writer.writeInt(1 + static_cast<int>(random() % static_cast<uint64_t>(n - 1)));
    ourEdges += count + 3;
  }
  writer.writeInt(rootCount);
  for (int i = 0; i < rootCount; i++) writer.writeInt(order[i]);
  writer.flush();
  close(fd);
}

struct Reader {
  FileReader reader;
  int fd;

  explicit Reader(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) {
    reader.bufferSize = BUFFER_SIZE;
    reader.buffer = new unsigned char[BUFFER_SIZE];
    reader.filled = 0;
    reader.position = 0;
    reader.descriptor = fd;
  }
  ~Reader() {
    delete[] reader.buffer;
    close(fd);
  }
  int readInt() {
    if (reader.position + 4 <= reader.filled) {
      const unsigned char* b = reader.buffer + reader.position;
      reader.position += 4;
      return static_cast<int>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24);
    }
    unsigned b0 = reader.readByte(), b1 = reader.readByte(), b2 = reader.readByte(), b3 = reader.readByte();
    return static_cast<int>(b0 | b1 << 8 | b2 << 16 | b3 << 24);
  }
};

// The floor: every integer of the file once, in file order.
long sumFile(const std::string& path) {
  Reader in(path);
  long sum = 0;
  int n = in.readInt();
  sum += n;
  for (int v = 1; v < n; v++) {
    int count = in.readInt();
    sum += count;
    for (int j = 0; j < count; j++) sum += in.readInt();
  }
  int roots = in.readInt();
  sum += roots;
  for (int i = 0; i < roots; i++) sum += in.readInt();
  return sum;
}

// Boost.Graph's Lengauer-Tarjan over the graph read from the same file,
// with node 0 as the entry whose successors are the roots.
void boostDominators(const std::string& in, const std::string& out) {
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS>;
  using Vertex = boost::graph_traits<Graph>::vertex_descriptor;
  Reader reader(in);
  int n = reader.readInt();
  Graph g(n);
  for (int v = 1; v < n; v++) {
    int count = reader.readInt();
    for (int j = 0; j < count; j++) boost::add_edge(v, reader.readInt(), g);
  }
  int roots = reader.readInt();
  for (int i = 0; i < roots; i++) boost::add_edge(0, reader.readInt(), g);
  std::vector<Vertex> idom(n, boost::graph_traits<Graph>::null_vertex());
  boost::lengauer_tarjan_dominator_tree(
      g, boost::vertex(0, g), boost::make_iterator_property_map(idom.begin(), boost::get(boost::vertex_index, g)));
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  SnapshotWriter writer(fd, AbstractWriter::LITTLE_ENDIAN_ORDER);
  for (int v = 1; v < n; v++) {
    Vertex d = idom[v];
    writer.writeInt(d == boost::graph_traits<Graph>::null_vertex() ? 0 : static_cast<int>(d));
  }
  writer.flush();
  close(fd);
}

long peakOfProcess(const std::vector<std::string>& argv);
std::string selfPath();

double secondsOf(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void perNodeAndEdge(benchmark::State& state, double seconds) {
  state.counters["ns/node"] = seconds * 1e9 / ourNodes;
  state.counters["ns/edge"] = seconds * 1e9 / static_cast<double>(ourEdges);
}

void BM_Snca(benchmark::State& state) {
  std::string out = ourDirectory + "/snca.out";
  double best = 0;
  for (auto _ : state) {
    int code = 0;
    double s = secondsOf([&] { code = dcImpl(ourInput.c_str(), out.c_str(), "snca", ""); });
    if (code != 0) state.SkipWithError("dcImpl failed");
    keepBest(&best, s);
  }
  keepBest(&ourSncaSeconds, best);
  perNodeAndEdge(state, best);
}

// Boost's graph and buckets take about 1.2 KB per node: KPX_DC_BENCH_NO_BOOST=1
// leaves the peer out where that does not fit.
bool boostWanted() {
  const char* no = std::getenv("KPX_DC_BENCH_NO_BOOST");
  return no == nullptr || std::strcmp(no, "1") != 0;
}

void BM_BoostLengauerTarjan(benchmark::State& state) {
  std::string out = ourDirectory + "/boost.out";
  double best = 0;
  if (!boostWanted()) state.SkipWithError("left out by KPX_DC_BENCH_NO_BOOST");
  // In a fresh process of its own, which also gives its peak memory: the
  // peer needs too much memory to run it twice at full size.
  for (auto _ : state) {
    long kb = -1;
    keepBest(&best, secondsOf([&] { kb = peakOfProcess({selfPath(), "--child", "boost", ourInput, out}); }));
    if (kb < 0) state.SkipWithError("the Boost.Graph process failed");
    if (ourBoostPeakKb < 0 || kb < ourBoostPeakKb) ourBoostPeakKb = kb;
  }
  keepBest(&ourBoostSeconds, best);
  perNodeAndEdge(state, best);
}

void BM_OnePassFloor(benchmark::State& state) {
  double best = 0;
  for (auto _ : state) {
    long sum = 0;
    keepBest(&best, secondsOf([&] { sum = sumFile(ourInput); }));
    benchmark::DoNotOptimize(sum);
  }
  keepBest(&ourFloorSeconds, best);
  perNodeAndEdge(state, best);
}

// The scan peers: the same targets as a RefTable, as per-object runs of a
// plain array (starts and targets), and as one flat array.
struct ScanData {
  RefTable* table = nullptr;
  std::vector<int> starts;
  std::vector<int> targets;
};

ScanData& scanData() {
  static ScanData data = [] {
    ScanData d;
    std::mt19937_64 random(7);
    d.table = new RefTable("scan", ourNodes);
    d.starts.assign(ourNodes + 1, 0);
    for (int obj = 1; obj < ourNodes; obj++) {
      int count = static_cast<int>(random() % 8);
      d.table->createRefs(obj, count);
      d.starts[obj] = static_cast<int>(d.targets.size());
      for (int j = 0; j < count; j++) {
        int t = static_cast<int>(random() % static_cast<uint64_t>(ourNodes));
        d.table->setRef(obj, t, j);
        d.targets.push_back(t);
      }
    }
    d.starts[ourNodes] = static_cast<int>(d.targets.size());
    d.starts[0] = 0;
    return d;
  }();
  return data;
}

void BM_RefTableIteratorScan(benchmark::State& state) {
  ScanData& d = scanData();
  double best = 0;
  for (auto _ : state) {
    long sum = 0;
    keepBest(&best, secondsOf([&] {
               BigIntArrayIterator64 it;
               for (int obj = 0; obj < ourNodes; obj++) {
                 d.table->initReferenceIterator(&it, obj);
                 while (it.hasNext()) sum += it.next();
               }
             }));
    benchmark::DoNotOptimize(sum);
  }
  keepBest(&ourIteratorSeconds, best);
  state.counters["ns/ref"] = best * 1e9 / static_cast<double>(d.targets.size());
}

void BM_PlainArrayPerObjectScan(benchmark::State& state) {
  ScanData& d = scanData();
  double best = 0;
  for (auto _ : state) {
    long sum = 0;
    keepBest(&best, secondsOf([&] {
               const int* starts = d.starts.data();
               const int* targets = d.targets.data();
               for (int obj = 0; obj < ourNodes; obj++) {
                 for (int j = starts[obj]; j < starts[obj + 1]; j++) sum += targets[j];
               }
             }));
    benchmark::DoNotOptimize(sum);
  }
  keepBest(&ourCsrSeconds, best);
  state.counters["ns/ref"] = best * 1e9 / static_cast<double>(d.targets.size());
}

void BM_PlainArrayFlatScan(benchmark::State& state) {
  ScanData& d = scanData();
  double best = 0;
  for (auto _ : state) {
    long sum = 0;
    keepBest(&best, secondsOf([&] {
               for (int t : d.targets) sum += t;
             }));
    benchmark::DoNotOptimize(sum);
  }
  keepBest(&ourFlatSeconds, best);
  state.counters["ns/ref"] = best * 1e9 / static_cast<double>(d.targets.size());
}

// Natives.dc's two computations, each in a fresh kpx_dc process per run.
void freshDc(benchmark::State& state, const char* algorithm, double* seconds, long* peakKb) {
#ifdef KPX_DC_PATH
  std::string out = ourDirectory + "/fresh-" + algorithm + ".out";
  std::string temp = ourDirectory + "/lowmem-temp";
  std::filesystem::create_directories(temp);
  double best = 0;
  for (auto _ : state) {
    long kb = -1;
    keepBest(&best, secondsOf([&] { kb = peakOfProcess({KPX_DC_PATH, ourInput, out, algorithm, temp}); }));
    if (kb < 0) state.SkipWithError("kpx_dc failed");
    if (*peakKb < 0 || kb < *peakKb) *peakKb = kb;
  }
  keepBest(seconds, best);
  perNodeAndEdge(state, best);
  if (!std::filesystem::is_empty(temp)) state.SkipWithError("temporary files left behind");
#else
  (void)algorithm, (void)seconds, (void)peakKb;
  state.SkipWithError("no kpx_dc");
#endif
}

void BM_SncaFreshProcess(benchmark::State& state) { freshDc(state, "snca", &ourSncaFreshSeconds, &ourSncaFreshKb); }
void BM_LowMemFreshProcess(benchmark::State& state) {
  freshDc(state, "low_mem", &ourLowMemFreshSeconds, &ourLowMemFreshKb);
}

// One storage of the graph's objects (all included), with the same
// references in flat arrays for the plain walks.
struct StorageData {
  ObjectStorage* storage = nullptr;
  std::vector<int> starts;
  std::vector<int> targets;
  std::vector<int> roots;
  std::vector<int> included;
};

StorageData& storageData() {
  static StorageData data = [] {
    StorageData d;
    Reader in(ourInput);
    int n = in.readInt();
    d.storage = new ObjectStorage(n - 1);
    d.starts.assign(static_cast<size_t>(n) + 1, 0);
    d.targets.reserve(static_cast<size_t>(ourEdges));
    for (int v = 1; v < n; v++) {
      int count = in.readInt();
      d.starts[static_cast<size_t>(v)] = static_cast<int>(d.targets.size());
      d.storage->refs.createRefs(v, count);
      for (int j = 0; j < count; j++) {
        int t = in.readInt();
        d.storage->refs.setRef(v, t, j);
        d.targets.push_back(t);
      }
    }
    d.starts[static_cast<size_t>(n)] = static_cast<int>(d.targets.size());
    int rootCount = in.readInt();
    for (int i = 0; i < rootCount; i++) d.roots.push_back(in.readInt());
    d.included.assign(static_cast<size_t>(n / 32 + 1), -1);
    return d;
  }();
  return data;
}

void BM_MarkAsVisited(benchmark::State& state) {
  StorageData& d = storageData();
  double best = 0;
  for (auto _ : state) {
    std::vector<int> bits(static_cast<size_t>(d.storage->objectCount / 32 + 1), 0);
    keepBest(&best, secondsOf([&] {
               for (int r : d.roots) {
                 if (!isBitSet(bits.data(), r)) markAsVisited(d.storage, r, bits.data());
               }
             }));
    benchmark::DoNotOptimize(bits.data());
  }
  keepBest(&ourMarkSeconds, best);
  perNodeAndEdge(state, best);
}

void BM_PlainArrayMark(benchmark::State& state) {
  StorageData& d = storageData();
  double best = 0;
  for (auto _ : state) {
    std::vector<int> bits(static_cast<size_t>(d.storage->objectCount / 32 + 1), 0);
    keepBest(&best, secondsOf([&] {
               std::vector<int> stack;
               int* b = bits.data();
               const int* starts = d.starts.data();
               const int* targets = d.targets.data();
               for (int r : d.roots) {
                 stack.push_back(r);
                 while (!stack.empty()) {
                   int x = stack.back();
                   stack.pop_back();
                   if (isBitSet(b, x)) continue;
                   setBit(b, x);
                   for (int j = starts[x]; j < starts[x + 1]; j++) {
                     int t = targets[j];
                     if (t != 0 && !isBitSet(b, t)) stack.push_back(t);
                   }
                 }
               }
             }));
    benchmark::DoNotOptimize(bits.data());
  }
  keepBest(&ourPlainMarkSeconds, best);
  perNodeAndEdge(state, best);
}

void BM_DepthToGcRoot(benchmark::State& state) {
  StorageData& d = storageData();
  double best = 0;
  for (auto _ : state) {
    int largest = 0;
    keepBest(&best, secondsOf([&] {
               largest = calculateDepthToGcRoot(d.storage, d.roots.data(), static_cast<int>(d.roots.size()));
             }));
    benchmark::DoNotOptimize(largest);
  }
  keepBest(&ourDepthSeconds, best);
  perNodeAndEdge(state, best);
}

void BM_PlainArrayDepth(benchmark::State& state) {
  StorageData& d = storageData();
  double best = 0;
  for (auto _ : state) {
    std::vector<int> depth;
    keepBest(&best, secondsOf([&] {
               int n = d.storage->objectCount;
               std::vector<int> parents(static_cast<size_t>(n), 0);
               depth.assign(static_cast<size_t>(n), -1);
               std::vector<int> current(d.roots.begin(), d.roots.end()), next;
               for (int r : d.roots) {
                 parents[static_cast<size_t>(r)] = -1;
                 depth[static_cast<size_t>(r)] = 0;
               }
               const int* starts = d.starts.data();
               const int* targets = d.targets.data();
               for (int level = 1; !current.empty(); level++) {
                 next.clear();
                 for (int x : current) {
                   for (int j = starts[x]; j < starts[x + 1]; j++) {
                     int t = targets[j];
                     if (t == 0 || parents[static_cast<size_t>(t)] != 0) continue;
                     parents[static_cast<size_t>(t)] = x;
                     depth[static_cast<size_t>(t)] = level;
                     next.push_back(t);
                   }
                 }
                 current.swap(next);
               }
             }));
    benchmark::DoNotOptimize(depth.data());
  }
  keepBest(&ourPlainDepthSeconds, best);
  perNodeAndEdge(state, best);
}

// The driver's own work around the computation: the input file from the
// storage, the computation, the output file back into the storage.
void BM_StorageFilesAroundDc(benchmark::State& state) {
  StorageData& d = storageData();
  std::string in = ourDirectory + "/storage.in", out = ourDirectory + "/storage.out";
  double create = 0, compute = 0, read = 0;
  for (auto _ : state) {
    int nodeCount = 0;
    keepBest(&create, secondsOf([&] {
               nodeCount = NewDominatorSupport::createInputFile(in.c_str(), d.storage, d.included.data(),
                                                                d.roots.data(), static_cast<int>(d.roots.size()));
             }));
    if (nodeCount != d.storage->objectCount) state.SkipWithError("createInputFile failed");
    int code = -1;
    keepBest(&compute, secondsOf([&] { code = dcImpl(in.c_str(), out.c_str(), "snca", ""); }));
    if (code != 0) state.SkipWithError("dcImpl failed");
    bool ok = false;
    keepBest(&read, secondsOf([&] {
               ok = NewDominatorSupport::readOutputFile(out.c_str(), d.storage, d.included.data(), nodeCount);
             }));
    if (!ok) state.SkipWithError("readOutputFile failed");
  }
  ourCreateInputSeconds = create;
  ourStorageDcSeconds = compute;
  ourReadOutputSeconds = read;
  state.counters["create ns/node"] = create * 1e9 / ourNodes;
  state.counters["dc ns/node"] = compute * 1e9 / ourNodes;
  state.counters["read ns/node"] = read * 1e9 / ourNodes;
}

long peakOfOwnProcess() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kb = -1;
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  }
  if (status != nullptr) std::fclose(status);
  return kb;
}

// Runs a fresh process and takes the "VmHWM: <kB> kB" line it prints.
long peakOfProcess(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);
    setenv("TESSARO_HOME", ourDirectory.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = output.find("VmHWM:");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return -1;
  return std::atol(output.c_str() + at + 6);
}

bool sameFiles(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  while (same) {
    int ca = std::fgetc(fa), cb = std::fgetc(fb);
    same = ca == cb;
    if (ca == EOF) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

std::string selfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Prints the figures and ratios; false when the two computations disagree.
bool printSummary() {
  double n = ourNodes, e = static_cast<double>(ourEdges);
  std::printf("\n== dominators: %d nodes, %ld references (%.2f per node)\n", ourNodes, ourEdges, e / n);
  std::printf("%-22s %10s %10s %12s\n", "", "ns/node", "ns/edge", "VmHWM B/node");
  long snca = -1, boost = -1, floor = -1;
#ifdef KPX_DC_PATH
  snca = peakOfProcess({KPX_DC_PATH, ourInput, ourDirectory + "/peak.out", "snca", ""});
#endif
  boost = ourBoostPeakKb;
  floor = peakOfProcess({selfPath(), "--child", "floor", ourInput, ""});
  auto row = [&](const char* name, double seconds, long kb) {
    std::printf("%-22s %10.1f %10.2f %12.1f\n", name, seconds * 1e9 / n, seconds * 1e9 / e, kb * 1024.0 / n);
  };
  row("snca (kpx_dc)", ourSncaSeconds, snca);
  if (boostWanted()) row("Boost.Graph LT", ourBoostSeconds, boost);
  row("one-pass floor", ourFloorSeconds, floor);
  if (boostWanted()) {
    std::printf("time:   snca / Boost = %.2f (target <= 1)\n", ourSncaSeconds / ourBoostSeconds);
    std::printf("memory: snca / Boost = %.2f (target <= 0.5)\n", static_cast<double>(snca) / static_cast<double>(boost));
  }
  std::printf("time:   snca / one-pass floor = %.1f\n", ourSncaSeconds / ourFloorSeconds);
  double model = 28 * n + 8 * e + 2.0 * BUFFER_SIZE;
  std::printf("memory: snca peak %.1f MiB, model 28 B/node + 8 B/ref + 2 MiB = %.1f MiB, deviation %+.1f %% "
              "(target within 10 %%)\n",
              snca / 1024.0, model / 1048576.0, (snca * 1024.0 - model) * 100 / model);
  std::printf("scan:   RefTable iterator / per-object plain array = %.2f, / flat plain array = %.2f (target <= 2)\n",
              ourIteratorSeconds / ourCsrSeconds, ourIteratorSeconds / ourFlatSeconds);
  if (ourLowMemFreshSeconds > 0 && ourSncaFreshSeconds > 0) {
    std::printf("low_mem (fresh kpx_dc) %8.1f ns/node, VmHWM %.1f B/node; snca (fresh kpx_dc) %8.1f ns/node, "
                "VmHWM %.1f B/node\n",
                ourLowMemFreshSeconds * 1e9 / n, ourLowMemFreshKb * 1024.0 / n, ourSncaFreshSeconds * 1e9 / n,
                ourSncaFreshKb * 1024.0 / n);
    std::printf("time:   low_mem / snca = %.2f (target <= 2)\n", ourLowMemFreshSeconds / ourSncaFreshSeconds);
    std::printf("memory: low_mem / snca = %.2f (target <= 0.65)\n",
                static_cast<double>(ourLowMemFreshKb) / static_cast<double>(ourSncaFreshKb));
  }
  if (ourMarkSeconds > 0) {
    std::printf("walks:  markAsVisited / plain flat-array walk = %.2f (target <= 2)\n",
                ourMarkSeconds / ourPlainMarkSeconds);
    std::printf("walks:  calculateDepthToGcRoot / plain flat-array BFS = %.2f (target <= 2)\n",
                ourDepthSeconds / ourPlainDepthSeconds);
    std::printf("files:  createInputFile %.2f s + readOutputFile %.2f s beside dcImpl %.2f s (%.0f %% of it)\n",
                ourCreateInputSeconds, ourReadOutputSeconds, ourStorageDcSeconds,
                (ourCreateInputSeconds + ourReadOutputSeconds) * 100 / ourStorageDcSeconds);
  }
  bool agree = true;
  if (ourLowMemFreshSeconds > 0) {
    agree = sameFiles(ourDirectory + "/fresh-snca.out", ourDirectory + "/fresh-low_mem.out");
    std::printf("outputs: low_mem %s snca\n", agree ? "equals" : "DIFFERS FROM");
  }
  if (boostWanted()) {
    agree = sameFiles(ourDirectory + "/snca.out", ourDirectory + "/boost.out") && agree;
    std::printf("outputs: snca %s Boost\n", agree ? "equals" : "DIFFERS FROM");
  }
  return agree && ourSncaSeconds > 0;
}

int runChild(const std::string& mode, const std::string& in, const std::string& out) {
  if (mode == "boost") {
    boostDominators(in, out);
  } else {
    benchmark::DoNotOptimize(sumFile(in));
  }
  std::printf("VmHWM: %ld kB\n", peakOfOwnProcess());
  return 0;
}

}  // namespace

BENCHMARK(BM_Snca)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostLengauerTarjan)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePassFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SncaFreshProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowMemFreshProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkAsVisited)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArrayMark)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthToGcRoot)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArrayDepth)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageFilesAroundDc)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefTableIteratorScan)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArrayPerObjectScan)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArrayFlatScan)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return runChild(argv[2], argv[3], argv[4]);
  if (const char* nodes = std::getenv("KPX_DC_BENCH_NODES")) ourNodes = std::atoi(nodes);
  if (ourNodes < 1000) ourNodes = 1000;
  char pattern[] = "/tmp/kpxdcbenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  ourDirectory = pattern;
  ourInput = ourDirectory + "/graph.in";
  // The computation logs each step; keep that log out of the user's home.
  setenv("TESSARO_HOME", ourDirectory.c_str(), 1);
  Logger::ourQuiet = true;
  std::printf("writing a graph of %d nodes to %s\n", ourNodes, ourInput.c_str());
  writeGraph(ourInput, ourNodes, 300, 42);
  std::printf("input warm in the page cache: checksum %ld\n", sumFile(ourInput));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  bool agree = printSummary();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(ourDirectory, ignored);
  return agree ? 0 : 1;
}

// Snapshot writing, each part next to a peer measured in the same run:
// - the snapshot writer framing records (their lengths patched when each
//   ends) against write(2) of the same bytes in 1 MiB blocks, for large
//   records (1 MiB bodies) and for small ones (64-byte bodies);
// - the pause of a performance snapshot (from the suspension of the other
//   threads to their resumption) over a database of 10^5 frames, against
//   write(2) of the file's bytes;
// - instance counting in a JVM holding 3 million objects against
//   `jcmd <pid> GC.class_histogram` on the same heap (the histogram's time
//   net of `jcmd <pid> VM.version`, the tool's own start, is printed too).
// Not run by ctest: ./build/snapshot_bench [rounds]
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/memory/tests/FakeHeap.h"
#include "cpu/FrameStorage.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/ThreadFrameIndex.h"
#include "db/XMethod.h"
#include "foundation/Logger.h"
#include "foundation/SnapshotWriter.h"
#include "memory/SnapshotCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string ourScratch;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string readAll(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY);
  char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

double writePlain(const std::string& path, const std::string& bytes) {
  Clock::time_point start = Clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
    size_t n = std::min(bytes.size() - at, static_cast<size_t>(1 << 20));
    if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
  }
  close(fd);
  return seconds(start, Clock::now());
}

double writeFramed(const std::string& path, int records, int bodyInts) {
  Clock::time_point start = Clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    for (int r = 0; r < records; r++) {
      writer.beginTag(0x1C);
      for (int i = 0; i < bodyInts; i++) writer.writeInt(r ^ i);
      writer.endTag();
    }
  }
  close(fd);
  return seconds(start, Clock::now());
}

void writerPart(int rounds) {
  struct Profile {
    const char* name;
    int records;
    int bodyInts;
  };
  for (Profile p : {Profile{"1 MiB records", 128, 1 << 18}, Profile{"64-byte records", 1 << 20, 16}}) {
    std::string framedPath = ourScratch + "/framed";
    std::string plainPath = ourScratch + "/plain";
    writeFramed(framedPath, p.records, p.bodyInts);
    std::string bytes = readAll(framedPath);
    std::vector<double> framed, plain, ratios;
    // The file system's speed drifts with the machine's load: each round
    // pairs the two, in alternating order, and the ratio is the median of
    // the rounds' own ratios.
    for (int i = 0; i < 2 * rounds + 1; i++) {
      double f = 0, w = 0;
      for (int side = 0; side < 2; side++) {
        // Each timed write starts with no dirty pages left by the one
        // before, so neither side pays for the other's writeback.
        sync();
        if ((side + i) % 2 == 0) {
          f = writeFramed(framedPath, p.records, p.bodyInts);
        } else {
          w = writePlain(plainPath, bytes);
        }
      }
      framed.push_back(f);
      plain.push_back(w);
      ratios.push_back(w / f);
    }
    if (readAll(plainPath) != bytes || readAll(framedPath) != bytes) std::printf("  (files differ!)\n");
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    double mb = static_cast<double>(bytes.size()) / (1 << 20);
    std::printf("writer, %s: %.0f MiB, %zu rounds; SnapshotWriter %.0f MiB/s, write(2) %.0f MiB/s, "
                "ratio %.2f (middle half %.2f-%.2f; target >= 0.80)\n",
                p.name, mb, ratios.size(), mb / median(framed), mb / median(plain), median(ratios),
                sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4]);
  }
}

void capturePart(int rounds) {
  Logger::ourQuiet = true;
  DB::createAndInitializeDB(3600);
  kpxtest::FakeHeap heap;
  heap.install();
  int dummy = 0;
  heap.addThread("worker", &dummy);
  int klass = heap.addClass("Ljava/lang/String;");
  for (int i = 0; i < 1000; i++) heap.addObject(klass, 24);
  std::vector<int> methods;
  {
    LockHolder lock(&ourLock, "bench");
    for (int m = 0; m < 2000; m++) {
      std::string name = "m" + std::to_string(m);
      methods.push_back(XMethod::getByName(XStringImpl<char>("bench.C"), XStringImpl<char>(name.c_str()),
                                           XStringImpl<char>("()"), XStringImpl<char>("void"),
                                           XStringImpl<char>("C.java"), false));
    }
    std::vector<int> frames = {0};
    unsigned seed = 7;
    while (frames.size() < 100001) {
      seed = seed * 1103515245 + 12345;
      int parent = frames[(seed >> 8) % frames.size()];
      int frame = XFrameStorage::getChild(parent, methods[(seed >> 4) % methods.size()]);
      if (frame <= frames.back()) continue;  // an existing child: only new frames count
      frames.push_back(frame);
      int tfi = ourDB->threadFrameIndex->getTFI(ourThreadUnknown->tfiIndex, frame, true);
      CpuProfilingRecord* row = ourDB->cpuProfilingTable->getRecord(tfi, true);
      row->timeNs += 1000;
      row->invocations++;
      row->stamp = ourDB->currentStamp;
    }
  }
  Clock::time_point suspended, resumed;
  heap.onThreadCall = [&](const std::string& call) {
    if (call.rfind("suspend", 0) == 0) suspended = Clock::now();
    if (call.rfind("resume", 0) == 0) resumed = Clock::now();
  };
  std::string path = ourScratch + "/capture.snp";
  std::vector<double> pauses, plain;
  for (int i = 0; i < rounds; i++) {
    unlink(path.c_str());
    if (captureSnapshotJVMTI(heap.jni(), heap.javaString(path), 0, 0) != nullptr) {
      std::printf("capture failed: %s\n", heap.newStrings.back().c_str());
      return;
    }
    pauses.push_back(seconds(suspended, resumed));
    plain.push_back(writePlain(ourScratch + "/capture.plain", readAll(path)));
  }
  double kb = static_cast<double>(readAll(path).size()) / 1024;
  std::printf("capture pause, 10^5 frames: %.1f ms for %.0f KiB; write(2) of the same bytes %.2f ms, ratio %.1f\n",
              median(pauses) * 1000, kb, median(plain) * 1000, median(pauses) / median(plain));
  heap.uninstall();
}

long valueAfter(const std::string& text, const std::string& key, size_t* from) {
  size_t at = text.find(key, *from);
  if (at == std::string::npos) return -1;
  *from = at + key.size();
  return std::atol(text.c_str() + *from);
}

void countingPart(int rounds) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
  std::system(("mkdir -p " + ourScratch + "/home " + ourScratch + "/log " + ourScratch + "/tmp").c_str());
  std::string command = "TESSARO_HOME=" + ourScratch + "/home " + KPX_JAVA + " -Xmx2g -agentpath:" +
                        KPX_AGENT_LIBRARY + "=_no_java_version_check,logdir=" + ourScratch + "/log,tmpdir=" +
                        ourScratch + "/tmp -cp " + KPX_BENCH_CLASSES + " Heap " + std::to_string(pair[1]) + " " +
                        KPX_JCMD + " " + std::to_string(rounds) + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  // The transfers are small; the socket buffer holds them until the end.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  close(pair[0]);
  close(pair[1]);
  std::vector<double> counting, histogram, tool;
  size_t at = 0;
  for (int i = 0; i < rounds; i++) {
    long c = valueAfter(output, "count_ms=", &at);
    long h = valueAfter(output, "histogram_ms=", &at);
    long j = valueAfter(output, "jcmd_ms=", &at);
    if (c < 0 || h < 0 || j < 0) {
      std::printf("instance counting run failed:\n%s\n", output.c_str());
      return;
    }
    counting.push_back(static_cast<double>(c));
    histogram.push_back(static_cast<double>(h));
    tool.push_back(static_cast<double>(j));
  }
  double net = median(histogram) - median(tool);
  std::printf("instance counting, 3 million objects: %.0f ms; jcmd GC.class_histogram %.0f ms (%.0f ms net of "
              "jcmd VM.version %.0f ms); ratio %.2f to the whole, %.2f to the net (target <= 2)\n",
              median(counting), median(histogram), net, median(tool), median(counting) / median(histogram),
              net > 0 ? median(counting) / net : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char pattern[] = "/tmp/kpxsnapbenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  ourScratch = pattern;
  writerPart(rounds);
  capturePart(rounds);
  countingPart(rounds);
  std::system(("rm -rf " + ourScratch).c_str());
  return 0;
}

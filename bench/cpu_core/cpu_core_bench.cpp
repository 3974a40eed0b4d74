// The recording core's hot operations, each next to a peer measured in the
// same run: child lookups of the frame and node trees against a hash map of
// (parent, code point) keys, folding 10^6 counters against summing the same
// stripes, and a synchronous tick over scripted threads against the stack
// fetch alone. Ends with the native memory of one recording thread.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cpu/tests/FakeJvmtiEnv.h"
#include "cpu/CodePoints.h"
#include "cpu/CountingSupport.h"
#include "cpu/EventRecords.h"
#include "cpu/FrameStorage.h"
#include "cpu/JavaSampling.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/XMethod.h"
#include "startup/AgentFlags.h"

namespace {

using Clock = std::chrono::steady_clock;

double nsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

template <class F>
double medianNs(int rounds, F f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; i++) {
    auto start = Clock::now();
    f();
    times.push_back(nsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

volatile long ourSink;

void childLookups() {
  std::printf("child lookup, ns per lookup (peer: unordered_map of (parent, code point))\n");
  std::printf("%8s %12s %12s %12s %8s %8s\n", "fan-out", "getChild", "getChildNode", "peer", "ratio", "ratio");
  const int lookups = 1000000;
  for (int fanOut : {1, 16, 256}) {
    static int parentBase = 0;
    LockHolder lock(&ourLock, "bench");
    int parent = XFrameStorage::getChild(0, 900000 + parentBase++);
    XNodeTree tree;
    int node = tree.getChildNode(0, 5);
    std::unordered_map<unsigned long, int> peer;
    for (int c = 1; c <= fanOut; c++) {
      int frame = XFrameStorage::getChild(parent, c);
      tree.getChildNode(node, c);
      peer[static_cast<unsigned long>(parent) << 32 | static_cast<unsigned>(c)] = frame;
    }
    std::vector<int> keys(lookups);
    std::mt19937 random(fanOut);
    for (int& k : keys) k = 1 + static_cast<int>(random() % fanOut);
    double frames = medianNs(5, [&] {
      long sum = 0;
      for (int k : keys) sum += XFrameStorage::getChild(parent, k);
      ourSink = sum;
    });
    double nodes = medianNs(5, [&] {
      long sum = 0;
      for (int k : keys) sum += tree.getChildNode(node, k);
      ourSink = sum;
    });
    double hash = medianNs(5, [&] {
      long sum = 0;
      for (int k : keys) sum += peer.find(static_cast<unsigned long>(parent) << 32 | static_cast<unsigned>(k))->second;
      ourSink = sum;
    });
    std::printf("%8d %12.1f %12.1f %12.1f %8.2f %8.2f\n", fanOut, frames / lookups, nodes / lookups, hash / lookups,
                frames / hash, nodes / hash);
  }
}

void folding() {
  const int counters = 1000000;
  XVector<long*, 10> blocks;
  for (int n = 0; n < counters; n++) *CountingSupportBase::getCounterPtrImpl(n, blocks) = n % 7;
  CountingSupportBase::ourUnsafeAvailable = true;
  LockHolder lock(&ourLock, "bench");
  CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->callCountTable, blocks);
  int factor = CountingSupportBase::getFactor();
  double fold = medianNs(7, [&] {
    for (int n = 0; n < counters; n += 97) (*CountingSupportBase::getCounterPtrImpl(n, blocks))++;
    CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->callCountTable, blocks);
  });
  std::vector<long> sums(4096);
  double peer = medianNs(7, [&] {
    long total = 0;
    for (int j = 0; j < blocks.length; j++) {
      long* block = blocks.items[j];
      for (int k = 0; k < 4096; k++) {
        long s = 0;
        for (int f = 0; f < factor; f++) s += block[f * 4096 + k];
        sums[k] = s;
      }
      total += sums[4095];
    }
    ourSink = total;
  });
  std::printf("\nfolding 10^6 counters x %d stripes: %.2f ms; summing the stripes alone %.2f ms; ratio %.2f\n", factor,
              fold / 1e6, peer / 1e6, fold / peer);
}

void ticks() {
  std::printf("\nsynchronous tick over scripted threads (30-frame stacks in 16 variants), lock held per tick\n");
  std::printf("%8s %12s %12s %8s\n", "threads", "tick us", "fetch us", "ratio");
  for (int threads : {10, 100, 1000}) {
    kpxtest::FakeJvmtiEnv fake;
    fake.install();
    kpxtest::FakeClass* klass = fake.addClass("Lwork/Worker;", "Worker.java");
    std::vector<kpxtest::FakeMethod*> methods;
    for (int m = 0; m < 200; m++) {
      methods.push_back(fake.addMethod(klass, "m" + std::to_string(m), "(I)V", {{0, m + 1}, {10, m + 2}}));
    }
    std::vector<ThreadInfo*> infos;
    std::mt19937 random(threads);
    {
      LockHolder lock(&ourLock, "bench");
      for (int t = 0; t < threads; t++) {
        kpxtest::FakeThread* thread = fake.addThread("worker-" + std::to_string(t));
        // A shared outer part and one of 16 inner variants, as worker pools have.
        int variant = static_cast<int>(random() % 16);
        for (int d = 0; d < 10; d++) thread->stack.push_back({methods[20 + variant * 10 + d], 10});
        for (int d = 19; d >= 0; d--) thread->stack.push_back({methods[d], 10});
        ThreadInfo* info = new ThreadInfo(XStringImpl<char>(thread->name.c_str()), XStringImpl<char>(""), 0, 0,
                                          kpxtest::FakeJvmtiEnv::refOf(thread), false);
        thread->localStorage = info;
        info->onThreadStart(lock);
        infos.push_back(info);
      }
    }
    ourStatus |= 0x4;
    LockHolder lock(&ourLock, "bench");
    ourJavaSampling.syncSampler.doSample(lock, fake.jni());
    double tick = medianNs(21, [&] { ourJavaSampling.syncSampler.doSample(lock, fake.jni()); });
    double fetch = medianNs(21, [&] {
      jvmtiStackInfo* stacks = nullptr;
      jint count = 0;
      fake.jvmti()->GetAllStackTraces(10000, &stacks, &count);
      fake.jvmti()->Deallocate(reinterpret_cast<unsigned char*>(stacks));
    });
    std::printf("%8d %12.1f %12.1f %8.2f\n", threads, tick / 1e3, fetch / 1e3, tick / fetch);
    for (ThreadInfo* info : infos) {
      ourAllThreadInfos.remove(info);
      delete info;
    }
    ourStatus &= ~0x4L;
    fake.uninstall();
  }
}

void memoryPerThread() {
  const int threads = 1000;
  std::vector<ThreadInfo*> infos;
  LockHolder lock(&ourLock, "bench");
  size_t before = mallinfo2().uordblks;
  for (int t = 0; t < threads; t++) {
    ThreadInfo* info =
        new ThreadInfo(XStringImpl<char>("worker"), XStringImpl<char>(""), 1000 + t, 1000 + t, nullptr, false);
    int record[4] = {EVENT_ALLOCATION, 8, 0, -1};
    info->appendEvent(record, 4, &lock);
    int node = info->getNodeTree()->getChildNode(0, 77);
    info->getFrameFromNode(node);
    infos.push_back(info);
  }
  size_t after = mallinfo2().uordblks;
  double perThread = static_cast<double>(after - before) / threads;
  XNodeTree sample;
  std::printf("\nnative memory per recording thread over %d threads: %.1f KiB\n", threads, perThread / 1024);
  std::printf(
      "  event buffer %zu KiB, node array %zu KiB, stack buffer %zu KiB, the rest (ThreadInfo, caches) %.1f KiB\n",
      sizeof(int) * ThreadInfo::EVENT_BUFFER_INTS / 1024, sizeof(XNodeTree::Node) * sample.capacity / 1024,
      sizeof(jvmtiFrameInfo) * XNodeTree::STACK_DEPTH / 1024,
      (perThread - sizeof(int) * ThreadInfo::EVENT_BUFFER_INTS - sizeof(XNodeTree::Node) * sample.capacity -
       sizeof(jvmtiFrameInfo) * XNodeTree::STACK_DEPTH) /
          1024);
  for (ThreadInfo* info : infos) delete info;
}

}  // namespace

int main() {
  DB::createAndInitializeDB(3600);
  childLookups();
  folding();
  ticks();
  memoryPerThread();
  return 0;
}

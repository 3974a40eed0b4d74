#include "analysis/DominatorComputerSnca_LowMem.h"

#include <memory>

#include "analysis/DominatorComputerSnca.h"
#include "analysis/DominatorFiles.h"
#include "foundation/Clocks.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"

namespace {

int rootSetSize(int rootCount) { return rootCount > 0 ? rootCount : 1; }

// Whatever temporary file is left goes on the way out, so a failure
// leaves nothing behind.
template <class Remove>
class AtExit {
 public:
  Remove remove;
  explicit AtExit(Remove r) : remove(r) {}
  ~AtExit() { remove(); }
};

}  // namespace

DominatorComputerSnca_LowMem::DominatorComputerSnca_LowMem(const XStringImpl<char>& inputPath, int nodeCount,
                                                           RefTable* refs, const int* rootNodes, int rootCount,
                                                           BigIntArray64Presized* resultArray,
                                                           const XStringImpl<char>& tempDir)
    : N(nodeCount), roots(rootSetSize(rootCount)) {
  RefTableOwner input(refs);
  AtExit cleanup([this] {
    for (int i = 0; i < FILE_COUNT; i++) removeFile(i);
  });
  Logger::messageWithStats(textWithNumber("_dcc: enter: N=", N));
  for (int i = 0; i < rootCount; i++) roots.add(rootNodes[i]);
  XStringImpl<char> base("kpxtmp_");
  base.appendLong(x_getpid());
  base.appendChar('_');
  base.appendLong(getTimeNs());
  myPaths[PARENT] = getTempFilePath(tempDir, base + "_parent.tmp");
  myPaths[NODE2ORDINAL] = getTempFilePath(tempDir, base + "_node2ordinal.tmp");
  myPaths[BRT] = getTempFilePath(tempDir, base + "_brt.tmp");
  BigIntArray64Presized& result = *resultArray;

  int n = depthFirstSearchDom(input.table, result, myPaths[PARENT]);
  Logger::messageWithStats(textWithNumber("_dcc: 1: n=", n));
  input.reset();
  if (n != N) Logger::error("assertion failed", "DominatorComputerSnca_LowMem", 60);

  Logger::messageWithStats("_dcc: 2");
  {
    FileWriterHolder out(myPaths[NODE2ORDINAL]);
    markCreated(myPaths[NODE2ORDINAL]);
    for (int i = 0; i < n; i++) out.writeInt(result[i]);
    out.close();
  }

  Logger::messageWithStats("_dcc: 3");
  computeBRT(inputPath, myPaths[BRT], myPaths[NODE2ORDINAL], result);

  Logger::messageWithStats("_dcc: 4");
  std::unique_ptr<BigIntArray64Presized> ancestor(new BigIntArray64Presized("da_1", N));
  std::unique_ptr<BigIntArray64Presized> label(new BigIntArray64Presized("da_2", N));
  {
    FileReaderHolder parents(myPaths[PARENT]);
    for (int i = 0; i < n; i++) {
      (*ancestor)[i] = parents.readInt();
      (*label)[i] = i;
      result[i] = i;
    }
  }

  Logger::messageWithStats("_dcc: 5");
  long stackBytes;
  {
    FileReaderHolder brt(myPaths[BRT]);
    XVector<int, 1024> stack;
    int* semi = result.items;
    for (int w = N - 1; w >= 1; w--) {
      int count = brt.readInt();
      int best = semi[w];
      for (int j = 0; j < count; j++) {
        int v = brt.readInt();
        int u = v;
        if (v > w) {
          DominatorComputerSnca::compressPath(*ancestor, *label, w, v, stack);
          u = (*label)[v];
        }
        if (semi[u] < best) best = semi[u];
      }
      semi[w] = best;
      (*label)[w] = best;
    }
    stackBytes = 4L * stack.capacity + 8;
  }
  Logger::messageWithStats(textWithNumber("_dcc: 6: stack size (bytes): ", stackBytes));
  label.reset();
  {
    FileReaderHolder parents(myPaths[PARENT]);
    for (int i = 0; i < n; i++) (*ancestor)[i] = parents.readInt();
  }

  Logger::messageWithStats("_dcc: 7");
  BigIntArray64Presized& idom = *ancestor;
  DominatorComputerSnca::finishIdoms(idom, result, n);

  {
    BigIntArray64Presized node("da_3", N);
    {
      FileReaderHolder ordinals(myPaths[NODE2ORDINAL]);
      for (int i = 0; i < n; i++) node[ordinals.readInt()] = i;
    }
    Logger::messageWithStats("_dcc: 8");
    for (int i = 0; i < n; i++) result[node[i]] = node[idom[i]];
  }
  removeFile(PARENT);
  removeFile(BRT);
  removeFile(NODE2ORDINAL);
  Logger::messageWithStats("_dcc: exit");
}

int DominatorComputerSnca_LowMem::depthFirstSearchDom(RefTable* refs, BigIntArray64Presized& node2ordinal,
                                                      const XStringImpl<char>& parentPath) {
  Logger::messageWithStats("_dcc: dfsd: 1 begin");
  int next = 1;
  {
    std::unique_ptr<unsigned[]> visited(new unsigned[N / 32 + 1]());
    Logger::messageWithStats("_dcc: dfsd: 2 begin");
    BigIntArray64 stack("dfsd");
    Logger::messageWithStats("_dcc: dfsd: 3 begin");
    FileWriterHolder parents(parentPath);
    markCreated(parentPath);
    Logger::messageWithStats("_dcc: dfsd: 4 begin");
    int* ordinals = node2ordinal.items;
    ordinals[0] = 0;
    parents.writeInt(0);
    visited[0] |= 1u;
    for (int slot = 0; slot < roots.capacity; slot++) {
      if (roots.states[slot] != 1) continue;
      int root = roots.values[slot];
      if (ordinals[root] != 0) continue;  // reached from an earlier root
      int* level = stack.getBuffer(0, true);
      level[0] = root;
      level[1] = 0;
      int depth = 1;
      for (;;) {
        int top = depth - 1;
        // A level's two elements share a page: pages hold an even count.
        level = stack.getBuffer(2 * top, true) + ((2 * top) & BigIntArray64::PAGE_MASK);
        int node = level[0];
        unsigned bit = 1u << (node & 31);
        if ((visited[node >> 5] & bit) == 0) {
          visited[node >> 5] |= bit;
          ordinals[node] = next++;
          int parent = 0;
          if (depth > 1) {
            int below = 2 * (top - 1);
            parent = ordinals[stack.getBuffer(below, false)[below & BigIntArray64::PAGE_MASK]];
          }
          parents.writeInt(parent);
          int count = refs->getRefCount(node);
          for (int j = 0; j < count; j++) {
            int t = refs->getRef(node, j);
            __builtin_prefetch(ordinals + t);
            __builtin_prefetch(refs->startsAndCounts.items + 2L * t);
          }
        }
        int i = level[1];
        if (i < refs->getRefCount(node)) {
          int t = refs->getRef(node, i);
          level[1] = i + 1;
          if (t != 0 && ordinals[t] == 0) {
            int above = 2 * (top + 1);
            int* entry = stack.getBuffer(above, true) + (above & BigIntArray64::PAGE_MASK);
            entry[0] = t;
            entry[1] = 0;
            depth++;
          }
        } else {
          if (top == 0) break;
          depth--;
        }
      }
    }
    Logger::messageWithStats("_dcc: dfsd: 4 end");
    Logger::messageWithStats("_dcc: dfsd: 3 end");
    parents.close();
    Logger::messageWithStats("_dcc: dfsd: 2 end");
  }  // the search stack and the visited set are released here
  Logger::messageWithStats("_dcc: dfsd: 1 end");
  return next;
}

void DominatorComputerSnca_LowMem::markCreated(const XStringImpl<char>& path) {
  for (int i = 0; i < FILE_COUNT; i++) {
    if (myPaths[i] == path) myCreated[i] = true;
  }
}

void DominatorComputerSnca_LowMem::removeFile(int which) noexcept {
  if (!myCreated[which]) return;
  myCreated[which] = false;
  x_deleteFile(myPaths[which]);
}

void DominatorComputerSnca_LowMem::computeBRT(const XStringImpl<char>& inputPath, const XStringImpl<char>& brtPath,
                                              const XStringImpl<char>& node2ordinalPath,
                                              BigIntArray64Presized& node2ordinal) {
  RefTableOwner reverse(nullptr);
  {
    FileReaderHolder input(inputPath);
    int m = input.readInt();
    if (m != N) Logger::error("assertion failed", "DominatorComputerSnca_LowMem", 150);
    std::unique_ptr<int[]> counters(new int[m]());
    Logger::messageWithStats("_dcc: brt: 1");
    // The input file is read twice; a target outside the nodes (a file
    // changed meanwhile) must fail, not write outside the arrays.
    for (int s = 1; s < m; s++) {
      int count = input.readInt();
      for (int j = 0; j < count; j++) {
        int t = input.readInt();
        if (static_cast<unsigned>(t) >= static_cast<unsigned>(m)) {
          Logger::error("assertion failed", "DominatorComputerSnca_LowMem", 160);
        }
        if (t != 0) counters[t]--;
      }
    }
    input.reader->seek(0);
    if (input.readInt() != N) Logger::error("assertion failed", "DominatorComputerSnca_LowMem", 165);
    reverse.table = new RefTable("brt", m);
    RefTable* brt = reverse.table;
    Logger::messageWithStats("_dcc: brt: 2");
    FileReaderHolder ordinals(node2ordinalPath);
    ordinals.readInt();
    int* o2 = node2ordinal.items;
    for (int s = 1; s < m; s++) {
      int from = ordinals.readInt();
      int count = input.readInt();
      for (int j = 0; j < count; j++) {
        int t = input.readInt();
        if (static_cast<unsigned>(t) >= static_cast<unsigned>(m)) {
          Logger::error("assertion failed", "DominatorComputerSnca_LowMem", 178);
        }
        if (t == 0) continue;
        int o = o2[t];
        int c = counters[t];
        if (c < 0) {
          c = -c;
          brt->createRefs(o, c);
        }
        c--;
        counters[t] = c;
        brt->setRef(o, from, c);
      }
    }
    Logger::messageWithStats("_dcc: brt: 3");
  }
  RefTable* brt = reverse.table;
  for (int slot = 0; slot < roots.capacity; slot++) {
    if (roots.states[slot] != 1) continue;
    int r = node2ordinal[roots.values[slot]];
    brt->createRefs(r, 1);
    brt->setRef(r, node2ordinal[0], 0);
  }
  {
    FileWriterHolder out(brtPath);
    markCreated(brtPath);
    BigIntArrayIterator64 it;
    for (int w = N - 1; w >= 1; w--) {
      out.writeInt(brt->getRefCount(w));
      brt->initReferenceIterator(&it, w);
      while (it.hasNext()) out.writeInt(it.next());
    }
    out.close();
  }
  Logger::messageWithStats("_dcc: brt: 4");
  reverse.reset();
}

#include "analysis/DominatorComputerSnca.h"

#include <memory>

#include "foundation/Logger.h"

XStringImpl<char> textWithNumber(const char* text, long value) {
  XStringImpl<char> line(text);
  line.appendLong(value);
  return line;
}

namespace {

// XSet refuses an initial size below 1; no roots still needs an empty set.
int rootSetSize(int rootCount) { return rootCount > 0 ? rootCount : 1; }

// The loops over all nodes read per-node entries at random; each one asks
// for the entries of a row this many nodes ahead so that the misses overlap.
constexpr int AHEAD = 8;

template <class Each>
inline void forEachTarget(RefTable* table, int row, Each each) {
  int count = table->getRefCount(row);
  for (int j = 0; j < count; j++) each(table->getRef(row, j));
}

inline void prefetchRow(RefTable* table, int row) {
  int start = table->startsAndCounts.items[2 * row];
  if (start < 0 || table->startsAndCounts.items[2 * row + 1] == 0) return;
  int* page = table->targets.getBuffer(start, false);
  if (page != nullptr) __builtin_prefetch(page + (start & BigIntArray64::PAGE_MASK));
}

}  // namespace

DominatorComputerSnca::DominatorComputerSnca(int nodeCount, RefTable* refs, const int* rootNodes, int rootCount,
                                             BigIntArray64Presized* resultArray)
    : input(refs), label("da_1", nodeCount), ancestor("da_2", nodeCount), N(nodeCount), roots(rootSetSize(rootCount)) {
  Logger::messageWithStats(textWithNumber("_dcc: enter: N=", N));
  for (int i = 0; i < rootCount; i++) roots.add(rootNodes[i]);
  BigIntArray64Presized& result = *resultArray;

  int n = depthFirstSearchDom(input.table, result, label);
  Logger::messageWithStats(textWithNumber("_dcc: 1: n=", n));
  if (n != N) Logger::error("assertion failed", "DominatorComputerSnca", 40);
  for (int i = 0; i < n; i++) result[i] = 0;

  Logger::messageWithStats("_dcc: 2");
  RefTableOwner reverse(computeBRT(input.table, result, label));

  Logger::messageWithStats("_dcc: 3");
  input.reset();

  Logger::messageWithStats("_dcc: 4");
  BigIntArray64Presized semi("da_3", N);
  BigIntArray64Presized node("da_4", N);
  for (int i = 0; i < n; i++) {
    result[i] = ancestor[i];
    node[label[i]] = i;
    label[i] = i;
    semi[i] = i;
  }

  Logger::messageWithStats("_dcc: 5");
  XVector<int, 1024> stack;
  RefTable* brt = reverse.table;
  for (int w = n - 1; w >= 1; w--) {
    if (w > 2 * AHEAD) prefetchRow(brt, w - 2 * AHEAD);
    if (w > AHEAD) {
      forEachTarget(brt, w - AHEAD, [&](int v) {
        __builtin_prefetch(ancestor.items + v);
        __builtin_prefetch(label.items + v);
        __builtin_prefetch(semi.items + v);
      });
    }
    int count = brt->getRefCount(w);
    int best = semi[w];
    for (int j = 0; j < count; j++) {
      int v = brt->getRef(w, j);
      int u = v;
      if (v > w) {
        compressPath(w, v, stack);
        u = label[v];
      }
      if (semi[u] < best) best = semi[u];
    }
    semi[w] = best;
    label[w] = best;
  }

  Logger::messageWithStats(textWithNumber("_dcc: 6: stack size (bytes): ", 4L * stack.capacity + 8));
  reverse.reset();
  BigIntArray64Presized& idom = label;
  for (int i = 0; i < n; i++) idom[i] = result[i];

  Logger::messageWithStats("_dcc: 7");
  finishIdoms(idom, semi, n);

  Logger::messageWithStats("_dcc: 8");
  for (int i = 0; i < n; i++) result[node[i]] = node[idom[i]];
  Logger::messageWithStats("_dcc: exit");
}

int DominatorComputerSnca::depthFirstSearchDom(RefTable* refs, BigIntArray64Presized& stack,
                                               BigIntArray64Presized& node2ordinal) {
  BigIntArray64Presized dfsd("dfsd", N);
  std::unique_ptr<unsigned[]> visited(new unsigned[N / 32 + 1]());
  Logger::messageWithStats("_dcc: dfsd: 1");
  node2ordinal[0] = 0;
  ancestor[0] = 0;
  visited[0] |= 1u;
  int next = 1;
  for (int slot = 0; slot < roots.capacity; slot++) {
    if (roots.states[slot] != 1) continue;
    int root = roots.values[slot];
    if (node2ordinal[root] != 0) continue;  // reached from an earlier root
    stack[0] = root;
    dfsd[0] = 0;
    int depth = 1;
    for (;;) {
      int top = depth - 1;
      int node = stack[top];
      unsigned bit = 1u << (node & 31);
      if ((visited[node >> 5] & bit) == 0) {
        visited[node >> 5] |= bit;
        node2ordinal[node] = next;
        ancestor[next] = depth == 1 ? 0 : node2ordinal[stack[top - 1]];
        next++;
        // The search is a chain of dependent cache misses; asking for all
        // targets' entries at once lets them overlap.
        int count = refs->getRefCount(node);
        for (int j = 0; j < count; j++) {
          int t = refs->getRef(node, j);
          __builtin_prefetch(node2ordinal.items + t);
          __builtin_prefetch(refs->startsAndCounts.items + 2L * t);
        }
      }
      int i = dfsd[top];
      if (i < refs->getRefCount(node)) {
        int t = refs->getRef(node, i);
        dfsd[top] = i + 1;
        if (t != 0 && node2ordinal[t] == 0) {
          stack[top + 1] = t;
          dfsd[top + 1] = 0;
          depth++;
        }
      } else {
        if (top == 0) break;
        depth--;
      }
    }
  }
  Logger::messageWithStats("_dcc: dfsd: 2");
  return next;
}

RefTable* DominatorComputerSnca::computeBRT(RefTable* refs, BigIntArray64Presized& counters,
                                            BigIntArray64Presized& node2ordinal) {
  BigIntArrayIterator64 it;
  for (int s = N - 1; s >= 1; s--) {
    if (s > AHEAD) forEachTarget(refs, s - AHEAD, [&](int t) { __builtin_prefetch(counters.items + t); });
    refs->initReferenceIterator(&it, s);
    while (it.hasNext()) {
      int t = it.next();
      if (t != 0) counters[t]--;
    }
  }
  RefTableOwner reverse(new RefTable("brt", N));
  RefTable* brt = reverse.table;
  for (int s = N - 1; s >= 1; s--) {
    if (s > 2 * AHEAD) {
      forEachTarget(refs, s - 2 * AHEAD, [&](int t) {
        __builtin_prefetch(counters.items + t);
        __builtin_prefetch(node2ordinal.items + t);
      });
    }
    if (s > AHEAD) {
      forEachTarget(refs, s - AHEAD, [&](int t) { __builtin_prefetch(brt->startsAndCounts.items + 2L * node2ordinal[t]); });
    }
    int from = node2ordinal[s];
    refs->initReferenceIterator(&it, s);
    while (it.hasNext()) {
      int t = it.next();
      if (t == 0) continue;
      int c = counters[t];
      if (c < 0) {
        c = -c;
        brt->createRefs(node2ordinal[t], c);
      }
      c--;
      counters[t] = c;
      brt->setRef(node2ordinal[t], from, c);
    }
  }
  // A root's only predecessor that counts is the virtual root.
  for (int slot = 0; slot < roots.capacity; slot++) {
    if (roots.states[slot] != 1) continue;
    int r = node2ordinal[roots.values[slot]];
    brt->createRefs(r, 1);
    brt->setRef(r, node2ordinal[0], 0);
  }
  return reverse.release();
}

void DominatorComputerSnca::finishIdoms(BigIntArray64Presized& idom, BigIntArray64Presized& semi, int n) {
  for (int i = 1; i < n; i++) {
    int x = idom[i];
    int s = semi[i];
    while (s < x) x = idom[x];
    idom[i] = x;
    int k = i + 1;
    if (k < n && (k & 0xFFFFF) == 0) {
      XStringImpl<char> line = textWithNumber("_dcc: 7: i=", k);
      line.append(" (");
      line.appendLong(static_cast<long>(k) * 100 / n);
      line.append("%)");
      Logger::messageWithStats(line);
    }
  }
}

void DominatorComputerSnca::compressPath(BigIntArray64Presized& ancestor, BigIntArray64Presized& label, int threshold,
                                         int v, XVector<int, 1024>& stack) {
  if (ancestor[v] <= threshold) return;
  stack.push(v);
  int x = ancestor[v];
  do {
    stack.push(x);
    x = ancestor[x];
  } while (x > threshold);
  int u = stack.pop();
  while (stack.length > 0) {
    int w = stack.pop();
    if (label[u] < label[w]) label[w] = label[u];
    ancestor[w] = ancestor[u];
    u = w;
  }
}

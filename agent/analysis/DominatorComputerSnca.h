// Immediate dominators by semi-NCA in memory: a preorder depth-first search
// from a virtual root (node 0) whose successors are the roots, semidominators
// by path compression over the reversed reference table, then each immediate
// dominator as the nearest common ancestor of tree parent and semidominator.
// Everything runs in the constructor; no step recurses.
#pragma once

#include "analysis/BigIntArray64.h"
#include "analysis/RefTable.h"
#include "foundation/XSet.h"
#include "foundation/XVector.h"

// Owns a RefTable handed over by a caller until it is released on purpose;
// any failure before that frees it with the owner.
class RefTableOwner {
 public:
  RefTable* table;

  explicit RefTableOwner(RefTable* owned) noexcept : table(owned) {}
  RefTableOwner(const RefTableOwner&) = delete;
  RefTableOwner& operator=(const RefTableOwner&) = delete;
  ~RefTableOwner() { reset(); }

  void reset() {
    delete table;
    table = nullptr;
  }
  RefTable* release() {
    RefTable* owned = table;
    table = nullptr;
    return owned;
  }
};

class DominatorComputerSnca {
 public:
  // Declared first, so that the input table is freed also when building a
  // later member fails.
  RefTableOwner input;
  BigIntArray64Presized label;     // "da_1"
  BigIntArray64Presized ancestor;  // "da_2"
  int N;
  XSet<int> roots;

  // Takes over refs (rows 1..N-1, targets 0..N-1) and frees it on every
  // path. result gets the immediate dominator of every node, 0 for the
  // virtual root and for each root. Every node must be reachable.
  DominatorComputerSnca(int N, RefTable* refs, const int* roots, int rootCount, BigIntArray64Presized* result);
  DominatorComputerSnca(const DominatorComputerSnca&) = delete;
  DominatorComputerSnca& operator=(const DominatorComputerSnca&) = delete;

  // Numbers the nodes (node2ordinal) and records tree parents by ordinal in
  // the ancestor array; returns the count, the virtual root included.
  int depthFirstSearchDom(RefTable* refs, BigIntArray64Presized& stack, BigIntArray64Presized& node2ordinal);
  // The predecessors of every ordinal; counters are zero on entry and exit.
  RefTable* computeBRT(RefTable* refs, BigIntArray64Presized& counters, BigIntArray64Presized& node2ordinal);
  void compressPath(int threshold, int v, XVector<int, 1024>& stack) {
    compressPath(ancestor, label, threshold, v, stack);
  }

 public:
  // Path compression over any ancestor and label arrays; the low-memory
  // computation shares it.
  static void compressPath(BigIntArray64Presized& ancestor, BigIntArray64Presized& label, int threshold, int v,
                           XVector<int, 1024>& stack);
  // Turns idom[1..n-1], holding each node's tree parent or nearest common
  // ancestor bound, into immediate dominators given the semidominators;
  // logs progress every 2^20 nodes ("_dcc: 7: i=").
  static void finishIdoms(BigIntArray64Presized& idom, BigIntArray64Presized& semi, int n);
};

// The log texts of the computations: text followed by a decimal number.
XStringImpl<char> textWithNumber(const char* text, long value);

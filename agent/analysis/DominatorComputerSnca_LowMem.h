// The semi-NCA dominator computation with less held in memory: the caller's
// table goes right after the depth-first search, the reversed table is built
// from a second reading of the dominator input file, and the tree parents,
// the node ordinals and the reversed table wait in temporary files
// ("kpxtmp_<pid>_<ns>_parent.tmp", "_node2ordinal.tmp", "_brt.tmp"; created
// exclusively, owner-only, removed on every way out).
#pragma once

#include "analysis/BigIntArray64.h"
#include "analysis/RefTable.h"
#include "foundation/XSet.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class DominatorComputerSnca_LowMem {
 public:
  int N;
  XSet<int> roots;

  // inputPath holds the references refs was read from; refs is taken over
  // and freed on every path. result must be all zeros on entry and gets the
  // immediate dominator of every node. Every node must be reachable.
  DominatorComputerSnca_LowMem(const XStringImpl<char>& inputPath, int N, RefTable* refs, const int* roots,
                               int rootCount, BigIntArray64Presized* result, const XStringImpl<char>& tempDir);
  DominatorComputerSnca_LowMem(const DominatorComputerSnca_LowMem&) = delete;
  DominatorComputerSnca_LowMem& operator=(const DominatorComputerSnca_LowMem&) = delete;

  // Numbers the nodes into node2ordinal and writes the parent of each
  // ordinal, in ordinal order, to parentPath; returns the count.
  int depthFirstSearchDom(RefTable* refs, BigIntArray64Presized& node2ordinal, const XStringImpl<char>& parentPath);
  // Writes the predecessors of ordinals N-1 down to 1 (count, then ordinals).
  void computeBRT(const XStringImpl<char>& inputPath, const XStringImpl<char>& brtPath,
                  const XStringImpl<char>& node2ordinalPath, BigIntArray64Presized& node2ordinal);

 private:
  enum { PARENT, NODE2ORDINAL, BRT, FILE_COUNT };
  XStringImpl<char> myPaths[FILE_COUNT];
  bool myCreated[FILE_COUNT] = {false, false, false};

  // Only files this run created are removed.
  void markCreated(const XStringImpl<char>& path);
  void removeFile(int which) noexcept;
};

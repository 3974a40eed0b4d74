// The low-memory form of the semi-NCA computation, which keeps its working
// data in temporary files. For now it runs the in-memory computation with
// the same contract, so "low_mem" already gives the right answer.
#pragma once

#include "analysis/BigIntArray64.h"
#include "analysis/RefTable.h"
#include "foundation/XString.h"

class DominatorComputerSnca_LowMem {
 public:
  int N;

  // Takes over refs and frees it on every path, as DominatorComputerSnca.
  DominatorComputerSnca_LowMem(const XStringImpl<char>& inputPath, int N, RefTable* refs, const int* roots,
                               int rootCount, BigIntArray64Presized* result, const XStringImpl<char>& tempDir);
};

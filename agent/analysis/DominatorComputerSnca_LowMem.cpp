#include "analysis/DominatorComputerSnca_LowMem.h"

#include "analysis/DominatorComputerSnca.h"

DominatorComputerSnca_LowMem::DominatorComputerSnca_LowMem(const XStringImpl<char>&, int nodeCount, RefTable* refs,
                                                           const int* roots, int rootCount,
                                                           BigIntArray64Presized* result, const XStringImpl<char>&)
    : N(nodeCount) {
  DominatorComputerSnca computer(nodeCount, refs, roots, rootCount, result);
}

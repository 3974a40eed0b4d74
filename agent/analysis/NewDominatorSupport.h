// The two ends of the dominator computation in the front end's process: the
// included objects and their references become a dominator input file
// (little-endian int32: node count NC, per node 1..NC-1 its target count and
// targets, the root count and roots; objects numbered densely by index), and
// an output file (the immediate dominator of nodes 1..NC-1) is read back
// into the storage's dominators column.
#pragma once

#include "analysis/ObjectStorage.h"
#include "foundation/XString.h"

namespace NewDominatorSupport {

// NC, or -1 when the file could not be created or a write failed. included
// is a bit set over the storage's objects; roots are object indexes, each
// in 0..objectCount-1 (else an assertion failure before anything is set).
int createInputFile(const XStringImpl<char>& path, ObjectStorage* storage, const int* included, const int* roots,
                    int rootCount);

// True when the file holds exactly NC-1 valid entries and all were stored.
// nodeCount -1 counts NC from included.
bool readOutputFile(const XStringImpl<char>& path, ObjectStorage* storage, const int* included, int nodeCount);

}  // namespace NewDominatorSupport

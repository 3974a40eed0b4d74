// Test graphs in the shape of the dominator input (node 0 the virtual root,
// nodes 1..N-1, a list of roots), a seeded generator of awkward ones, two
// reference algorithms, and the file and table forms the computation reads.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "analysis/RefTable.h"

namespace dominatortest {

struct Graph {
  int n = 1;                           // nodes, the virtual root included
  std::vector<std::vector<int>> refs;  // refs[v] for v in 1..n-1; 0 = no reference
  std::vector<int> roots;              // in file order, repeats allowed
};

struct Shape {
  int nodes;          // n, the virtual root included
  int extraPerNode;   // average extra references per node
  int bigObjects;     // objects with 128 to 300 references
  int treeRoots;      // nodes hanging from the virtual root
  bool withZeros;     // references to 0 (not writable to a file)
};

// A random spanning forest from the roots plus extra references: cycles,
// self-references, repeated targets, roots referenced by others, a root
// reached from an earlier one, a root given twice, leaves.
Graph generate(uint64_t seed, const Shape& shape);

// Every node reachable (the computation's precondition); true when so.
bool allReachable(const Graph& g);

// idom by removing each node in turn (small graphs).
std::vector<int> naiveDominators(const Graph& g);
// idom by Cooper-Harvey-Kennedy's iteration over reverse postorder.
std::vector<int> iterativeDominators(const Graph& g);

// The table the stand-alone computation would build (zeros kept).
RefTable* toRefTable(const Graph& g);
// The dominator input file: little-endian int32, zero targets left out.
void writeInputFile(const std::string& path, const Graph& g);
void writeInts(const std::string& path, const std::vector<int>& values);
std::vector<int> readInts(const std::string& path);

// A path in this test program's private scratch directory.
std::string scratchFile(const std::string& name);

// The first node where two answers differ, or -1.
int firstDifference(const std::vector<int>& a, const std::vector<int>& b);

}  // namespace dominatortest

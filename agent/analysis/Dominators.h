// The stand-alone dominator computation: a dominator input file (node count,
// one record of targets per node, roots; little-endian int32) becomes an
// output file holding the immediate dominator of nodes 1..N-1. Result codes:
// 0 written, 1 bad node count, 2/3 input/output not opened, 4 bad count,
// 5 bad target, 6 bad root, 7 unknown algorithm, 8 write error.
#pragma once

#include "foundation/XString.h"

// algorithm: "snca" (in memory) or "low_mem" (temporary files in
// tempDirectory). Failures inside a computation leave as exceptions.
int dcImpl(const XStringImpl<char>& inputPath, const XStringImpl<char>& outputPath,
           const XStringImpl<char>& algorithm, const XStringImpl<char>& tempDirectory);

// The body of the front end's Natives.dc: dcImpl with its failures turned
// into codes, 100 when memory ran out and 101 for any other. Throws nothing.
int nativesDc(const XStringImpl<char>& inputPath, const XStringImpl<char>& outputPath,
              const XStringImpl<char>& algorithm, const XStringImpl<char>& tempDirectory) noexcept;

// The native symbol tables of the whole process: one NativeCodeCache for the
// kernel (from /proc/kallsyms) and one per readable, executable, named mapping
// of /proc/self/maps, with the symbols of the mapped ELF file. Built outside
// signal handlers; the caller owns the caches it gets.
#pragma once

#include "foundation/NativeCodeCache.h"

// One line of a maps file, split into its fields; `path` points into the line.
struct MapsLine {
  unsigned long start;
  unsigned long end;
  char permissions[5];
  unsigned long offset;
  unsigned long inode;
  const char* path;

  // False when the line is not in the maps format.
  bool parse(char* line);
};

class Symbols {
 public:
  // Fills caches[0 .. n-1] and returns n <= max: the kernel first, then the
  // mappings in the order of /proc/self/maps.
  static int parseMaps(NativeCodeCache** caches, int max);
  static void parseKernelSymbols(NativeCodeCache* cache);

  // The same from files in the formats of /proc/self/maps and /proc/kallsyms.
  static int parseMaps(NativeCodeCache** caches, int max, const char* mapsPath, const char* kernelSymbolsPath);
  static void parseKernelSymbols(NativeCodeCache* cache, const char* kernelSymbolsPath);
};

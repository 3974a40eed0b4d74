// Reads the symbol table of a 64-bit little-endian ELF image into a
// NativeCodeCache: .symtab, else a separate debug file (by build id, then by
// debug link), else .dynsym. Every offset and size in the image is checked
// against the image's length, so a truncated or corrupt file is skipped with
// a log line instead of being read out of bounds.
#pragma once

#include <elf.h>
#include <cstddef>

#include "foundation/NativeCodeCache.h"

class ElfParser {
 public:
  // Root of the separate debug files ("/usr/lib/debug"); tests point it
  // at a directory of their own.
  static const char* ourDebugDirectory;

  // False only when the file cannot be opened.
  static bool parseFile(NativeCodeCache* cache, const char* base, const char* fileName, bool useDebugFiles);
  // An image mapped in memory at `image`, which is also its load base. The
  // image must lie within the cache's range, which bounds every read.
  static void parseMem(NativeCodeCache* cache, const char* image);

  // The steps of a parse, on the image of this reader.
  // False when the image is not a readable ELF image (nothing loaded).
  bool loadSymbols(bool useDebugFiles);
  Elf64_Shdr* findSection(unsigned int type, const char* name);
  // False when the table or its names lie outside the image.
  bool loadSymbolTable(Elf64_Shdr* symbolTable);
  bool loadSymbolsUsingBuildId();
  bool loadSymbolsUsingDebugLink();

 private:
  enum FileResult { NOT_OPENED, REFUSED, READ };

  NativeCodeCache* _cache;
  const char* _base;
  const char* _fileName;  // null for an image in memory
  const char* _image;
  size_t _length;
  Elf64_Shdr* _sections;  // null until the header is checked

  ElfParser(NativeCodeCache* cache, const char* base, const char* fileName, const char* image, size_t length);

  static FileResult loadFile(NativeCodeCache* cache, const char* base, const char* fileName, bool useDebugFiles);
  // A separate debug file counts only when its image could be read.
  bool loadDebugFile(const char* path);
  bool checkHeader();
  Elf64_Shdr* section(unsigned int index);
  bool inImage(size_t offset, size_t size) const;
  bool contentInImage(const Elf64_Shdr* header) const;
  void skipped(const char* reason);
};

// Process-wide native symbol tables; see Symbols.h.
#include "foundation/Symbols.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/ElfParser.h"

namespace {

const char* const MAPS_PATH = "/proc/self/maps";
const char* const KALLSYMS_PATH = "/proc/kallsyms";
const char* const KERNEL_SUFFIX = "_[k]";

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') text++;
  return text;
}

void chopNewline(char* line, ssize_t length) {
  if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
}

// getline's buffer, freed when the reader goes.
struct LineReader {
  FILE* stream;
  char* line = nullptr;
  size_t capacity = 0;

  explicit LineReader(const char* path) : stream(fopen(path, "re")) {}
  ~LineReader() {
    free(line);
    if (stream != nullptr) fclose(stream);
  }
  ssize_t next() { return getline(&line, &capacity, stream); }
};

}  // namespace

bool MapsLine::parse(char* line) {
  int consumed = 0;
  if (sscanf(line, "%lx-%lx %4s %lx %*s %lu%n", &start, &end, permissions, &offset, &inode, &consumed) != 5) {
    return false;
  }
  const char* rest = line + consumed;
  if (*rest != ' ' && *rest != '\t') return false;
  path = skipBlanks(rest);
  return true;
}

int Symbols::parseMaps(NativeCodeCache** caches, int max) { return parseMaps(caches, max, MAPS_PATH, KALLSYMS_PATH); }

void Symbols::parseKernelSymbols(NativeCodeCache* cache) { parseKernelSymbols(cache, KALLSYMS_PATH); }

int Symbols::parseMaps(NativeCodeCache** caches, int max, const char* mapsPath, const char* kernelSymbolsPath) {
  int n = 0;
  if (max < 1) return 0;
  caches[0] = new NativeCodeCache("[kernel]", nullptr, nullptr);
  parseKernelSymbols(caches[0], kernelSymbolsPath);
  caches[0]->sort();
  n = 1;
  if (n >= max) return n;

  LineReader maps(mapsPath);
  if (maps.stream == nullptr) return n;
  ssize_t length;
  while (n < max && (length = maps.next()) != -1) {
    chopNewline(maps.line, length);
    MapsLine entry;
    if (!entry.parse(maps.line) || entry.path[0] == '\0') continue;
    if (entry.permissions[0] != 'r' || entry.permissions[2] != 'x') continue;

    NativeCodeCache* cache = new NativeCodeCache(entry.path, reinterpret_cast<const void*>(entry.start),
                                                 reinterpret_cast<const void*>(entry.end));
    if (entry.inode != 0) {
      const char* base = reinterpret_cast<const char*>(entry.start - entry.offset);
      ElfParser::parseFile(cache, base, entry.path, true);
    } else if (strcmp(entry.path, "[vdso]") == 0) {
      ElfParser::parseMem(cache, reinterpret_cast<const char*>(entry.start));
    }
    cache->sort();
    caches[n++] = cache;
  }
  return n;
}

void Symbols::parseKernelSymbols(NativeCodeCache* cache, const char* kernelSymbolsPath) {
  LineReader kallsyms(kernelSymbolsPath);
  if (kallsyms.stream == nullptr) return;
  char* named = nullptr;
  size_t namedCapacity = 0;
  ssize_t length;
  while ((length = kallsyms.next()) != -1) {
    chopNewline(kallsyms.line, length);
    size_t lineLength = strlen(kallsyms.line);
    if (namedCapacity < lineLength + sizeof("_[k]")) {
      namedCapacity = (lineLength + sizeof("_[k]")) * 2;
      char* larger = static_cast<char*>(realloc(named, namedCapacity));
      if (larger == nullptr) break;
      named = larger;
    }
    memcpy(named, kallsyms.line, lineLength);
    memcpy(named + lineLength, KERNEL_SUFFIX, sizeof("_[k]"));

    const char* blank = strchr(named, ' ');
    if (blank == nullptr || blank[1] == '\0') continue;
    char type = blank[1];
    if (type != 'T' && type != 't' && type != 'W' && type != 'w') continue;
    if (blank[2] != ' ') continue;
    char* end = nullptr;
    unsigned long address = strtoul(named, &end, 16);
    if (address == 0 || end != blank) continue;
    cache->add(reinterpret_cast<const void*>(address), 0, blank + 3);
  }
  free(named);
}

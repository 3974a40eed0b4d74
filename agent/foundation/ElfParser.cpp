// ELF symbol reader; see ElfParser.h.
#include "foundation/ElfParser.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/Logger.h"

namespace {

const int PATH_LIMIT = 4096;

const char* lastSlash(const char* path) { return strrchr(path, '/'); }

}  // namespace

const char* ElfParser::ourDebugDirectory = "/usr/lib/debug";

ElfParser::ElfParser(NativeCodeCache* cache, const char* base, const char* fileName, const char* image,
                     size_t length)
    : _cache(cache), _base(base), _fileName(fileName), _image(image), _length(length), _sections(nullptr) {}

bool ElfParser::parseFile(NativeCodeCache* cache, const char* base, const char* fileName, bool useDebugFiles) {
  return loadFile(cache, base, fileName, useDebugFiles) != NOT_OPENED;
}

ElfParser::FileResult ElfParser::loadFile(NativeCodeCache* cache, const char* base, const char* fileName,
                                          bool useDebugFiles) {
  int descriptor = open(fileName, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) return NOT_OPENED;
  off_t length = lseek(descriptor, 0, SEEK_END);
  void* mapping = length > 0 ? mmap(nullptr, length, PROT_READ, MAP_PRIVATE, descriptor, 0) : MAP_FAILED;
  close(descriptor);
  if (mapping == MAP_FAILED) return REFUSED;

  ElfParser parser(cache, base, fileName, static_cast<const char*>(mapping), static_cast<size_t>(length));
  bool read = parser.loadSymbols(useDebugFiles);
  munmap(mapping, length);
  return read ? READ : REFUSED;
}

void ElfParser::parseMem(NativeCodeCache* cache, const char* image) {
  uintptr_t start = reinterpret_cast<uintptr_t>(image);
  uintptr_t end = reinterpret_cast<uintptr_t>(cache->maxAddress);
  ElfParser parser(cache, image, nullptr, image, end > start ? end - start : 0);
  if (end <= start) {
    parser.skipped("no address range for the image in memory");
    return;
  }
  parser.loadSymbols(false);
}

void ElfParser::skipped(const char* reason) {
  XStringImpl<char> line("elf: ");
  line.append(_fileName != nullptr ? _fileName : _cache->name);
  line.append(": ");
  line.append(reason);
  line.append(", symbols skipped");
  Logger::message(line);
}

bool ElfParser::inImage(size_t offset, size_t size) const {
  return offset <= _length && size <= _length - offset;
}

bool ElfParser::contentInImage(const Elf64_Shdr* header) const {
  return header->sh_type != SHT_NOBITS && inImage(header->sh_offset, header->sh_size);
}

Elf64_Shdr* ElfParser::section(unsigned int index) {
  const Elf64_Ehdr* elf = reinterpret_cast<const Elf64_Ehdr*>(_image);
  if (index >= elf->e_shnum) return nullptr;
  return reinterpret_cast<Elf64_Shdr*>(reinterpret_cast<char*>(_sections) + (size_t)index * elf->e_shentsize);
}

bool ElfParser::checkHeader() {
  if (_length < EI_NIDENT || memcmp(_image, ELFMAG, SELFMAG) != 0) return false;
  const unsigned char* ident = reinterpret_cast<const unsigned char*>(_image);
  if (ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB || ident[EI_VERSION] != EV_CURRENT) {
    return false;
  }
  if (_length < sizeof(Elf64_Ehdr)) {
    skipped("truncated ELF header");
    return false;
  }
  const Elf64_Ehdr* elf = reinterpret_cast<const Elf64_Ehdr*>(_image);
  if (elf->e_shstrndx == SHN_UNDEF || elf->e_shnum == 0) return false;
  if (elf->e_shentsize < sizeof(Elf64_Shdr) ||
      !inImage(elf->e_shoff, (size_t)elf->e_shnum * elf->e_shentsize)) {
    skipped("section headers outside the file");
    return false;
  }
  // Sections are read in place: a misaligned table would be an invalid read.
  if ((reinterpret_cast<uintptr_t>(_image) + elf->e_shoff) % alignof(Elf64_Shdr) != 0 ||
      elf->e_shentsize % alignof(Elf64_Shdr) != 0) {
    skipped("misaligned section headers");
    return false;
  }
  _sections = reinterpret_cast<Elf64_Shdr*>(const_cast<char*>(_image) + elf->e_shoff);
  Elf64_Shdr* names = section(elf->e_shstrndx);
  if (names == nullptr || !contentInImage(names)) {
    skipped("section names outside the file");
    return false;
  }
  return true;
}

bool ElfParser::loadSymbols(bool useDebugFiles) {
  if (!checkHeader()) return false;
  Elf64_Shdr* symtab = findSection(SHT_SYMTAB, ".symtab");
  if (symtab != nullptr && loadSymbolTable(symtab)) return true;
  if (useDebugFiles && (loadSymbolsUsingBuildId() || loadSymbolsUsingDebugLink())) return true;
  Elf64_Shdr* dynsym = findSection(SHT_DYNSYM, ".dynsym");
  if (dynsym != nullptr) loadSymbolTable(dynsym);
  return true;
}

Elf64_Shdr* ElfParser::findSection(unsigned int type, const char* name) {
  const Elf64_Ehdr* elf = reinterpret_cast<const Elf64_Ehdr*>(_image);
  const Elf64_Shdr* names = section(elf->e_shstrndx);
  const char* table = _image + names->sh_offset;
  size_t nameLength = strlen(name);
  for (unsigned int i = 0; i < elf->e_shnum; i++) {
    Elf64_Shdr* header = section(i);
    if (header->sh_type != type || header->sh_name == 0) continue;
    // The name and its terminating NUL must lie inside the name table.
    if (header->sh_name >= names->sh_size || names->sh_size - header->sh_name <= nameLength) continue;
    if (memcmp(table + header->sh_name, name, nameLength + 1) == 0) return header;
  }
  return nullptr;
}

bool ElfParser::loadSymbolTable(Elf64_Shdr* symbolTable) {
  Elf64_Shdr* strings = section(symbolTable->sh_link);
  if (symbolTable->sh_entsize < sizeof(Elf64_Sym) || symbolTable->sh_entsize % alignof(Elf64_Sym) != 0 ||
      symbolTable->sh_offset % alignof(Elf64_Sym) != 0 || !contentInImage(symbolTable)) {
    skipped("unreadable symbol table");
    return false;
  }
  if (strings == nullptr || !contentInImage(strings)) {
    skipped("symbol names outside the file");
    return false;
  }
  const char* names = _image + strings->sh_offset;
  size_t namesSize = strings->sh_size;
  const char* entries = _image + symbolTable->sh_offset;
  size_t size = symbolTable->sh_size;
  size_t step = symbolTable->sh_entsize;
  size_t entryCount = size >= sizeof(Elf64_Sym) ? (size - sizeof(Elf64_Sym)) / step + 1 : 0;
  int outside = 0;
  for (size_t i = 0; i < entryCount; i++) {
    const Elf64_Sym* symbol = reinterpret_cast<const Elf64_Sym*>(entries + i * step);
    if (symbol->st_name == 0 || symbol->st_value == 0) continue;
    if (symbol->st_name >= namesSize || memchr(names + symbol->st_name, 0, namesSize - symbol->st_name) == nullptr) {
      outside++;
      continue;
    }
    const char* start = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(_base) + symbol->st_value);
    _cache->add(start, (int)symbol->st_size, names + symbol->st_name);
  }
  if (outside > 0) skipped("symbol names outside their table");
  return true;
}

bool ElfParser::loadDebugFile(const char* path) { return loadFile(_cache, _base, path, false) == READ; }

bool ElfParser::loadSymbolsUsingBuildId() {
  Elf64_Shdr* note = findSection(SHT_NOTE, ".note.gnu.build-id");
  if (note == nullptr || note->sh_size <= 16 || note->sh_offset % alignof(Elf64_Nhdr) != 0 || !contentInImage(note)) {
    return false;
  }
  const Elf64_Nhdr* header = reinterpret_cast<const Elf64_Nhdr*>(_image + note->sh_offset);
  if (header->n_namesz != 4 || header->n_descsz < 2 || header->n_descsz > 64 || note->sh_size - 16 < header->n_descsz) {
    return false;
  }
  const unsigned char* id = reinterpret_cast<const unsigned char*>(_image + note->sh_offset + 16);
  char path[PATH_LIMIT];
  int length = snprintf(path, sizeof(path), "%s/.build-id/%02hhx/", ourDebugDirectory, id[0]);
  for (unsigned int i = 1; i < header->n_descsz && length < PATH_LIMIT; i++) {
    length += snprintf(path + length, sizeof(path) - length, "%02hhx", id[i]);
  }
  if (length < PATH_LIMIT) length += snprintf(path + length, sizeof(path) - length, ".debug");
  if (length >= PATH_LIMIT) return false;
  return loadDebugFile(path);
}

bool ElfParser::loadSymbolsUsingDebugLink() {
  Elf64_Shdr* link = findSection(SHT_PROGBITS, ".gnu_debuglink");
  if (link == nullptr || link->sh_size <= 4 || !contentInImage(link)) return false;
  const char* debugName = _image + link->sh_offset;
  if (memchr(debugName, 0, link->sh_size) == nullptr) {
    skipped("unterminated debug link");
    return false;
  }
  if (_fileName == nullptr) return false;
  const char* slash = lastSlash(_fileName);
  if (slash == nullptr) return false;
  int directoryLength = (int)(slash - _fileName);

  char path[PATH_LIMIT];
  if (strcmp(debugName, slash + 1) != 0 &&
      snprintf(path, sizeof(path), "%.*s/%s", directoryLength, _fileName, debugName) < PATH_LIMIT &&
      loadDebugFile(path)) {
    return true;
  }
  if (snprintf(path, sizeof(path), "%.*s/.debug/%s", directoryLength, _fileName, debugName) < PATH_LIMIT &&
      loadDebugFile(path)) {
    return true;
  }
  return snprintf(path, sizeof(path), "%s%.*s/%s", ourDebugDirectory, directoryLength, _fileName, debugName) <
             PATH_LIMIT &&
         loadDebugFile(path);
}

// ELF symbol reading against libraries built with the tests: .symtab first,
// separate debug files by build id and by debug link, .dynsym last, and
// truncated or corrupt images refused without reading out of bounds.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "foundation/ElfParser.h"

namespace fs = std::filesystem;

namespace {

const char* const HIDDEN = "kpx_fixture_hidden";    // .symtab only
const char* const LOCAL = "kpx_fixture_local";      // .symtab only
const char* const EXPORTED = "kpx_fixture_exported";  // .symtab and .dynsym
const char* const OTHER = "kpx_other_marker";       // only in the unrelated library

std::string fixture(const char* name) { return std::string(KPX_SYMBOL_FIXTURES) + "/" + name; }

std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
}

// What a cache learned, for the questions the tests ask.
struct Loaded {
  bool opened;
  int count;
  bool hidden, local, exported, other;
};

Loaded parse(const std::string& path, bool useDebugFiles, const char* base = nullptr) {
  NativeCodeCache cache(path.c_str(), nullptr, nullptr);
  bool opened = ElfParser::parseFile(&cache, base, path.c_str(), useDebugFiles);
  return {opened,
          cache.count,
          cache.findSymbol(HIDDEN) != nullptr,
          cache.findSymbol(LOCAL) != nullptr,
          cache.findSymbol(EXPORTED) != nullptr,
          cache.findSymbol(OTHER) != nullptr};
}

// Section headers of an ELF image held in memory, for patching copies.
struct ElfImage {
  std::vector<char> bytes;
  Elf64_Ehdr* header() { return reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
  Elf64_Shdr* section(int index) {
    return reinterpret_cast<Elf64_Shdr*>(bytes.data() + header()->e_shoff + index * header()->e_shentsize);
  }
  int sectionIndex(const char* name) {
    const char* names = bytes.data() + section(header()->e_shstrndx)->sh_offset;
    for (int i = 0; i < header()->e_shnum; i++) {
      if (strcmp(names + section(i)->sh_name, name) == 0) return i;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  Elf64_Shdr* section(const char* name) { return section(sectionIndex(name)); }
};

class ElfParserTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kpxelftestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    debugRoot_ = dir_ + "/debug-root";
    ElfParser::ourDebugDirectory = debugRoot_.c_str();
  }
  void TearDown() override {
    ElfParser::ourDebugDirectory = "/usr/lib/debug";
    fs::remove_all(dir_);
  }
  std::string place(const char* fixtureName, const std::string& relative) {
    std::string target = dir_ + "/" + relative;
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(fixture(fixtureName), target, fs::copy_options::overwrite_existing);
    return target;
  }
  std::string buildIdPath() const { return debugRoot_ + "/.build-id/ab/cdef.debug"; }
  std::string dir_;
  std::string debugRoot_;
};

TEST_F(ElfParserTest, SymbolsLandAtTheLoadBase) {
  void* handle = dlopen(fixture("libkpxsym.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* exported = dlsym(handle, EXPORTED);
  Dl_info info;
  ASSERT_NE(dladdr(exported, &info), 0);

  NativeCodeCache cache("lib", nullptr, nullptr);
  ASSERT_TRUE(ElfParser::parseFile(&cache, static_cast<const char*>(info.dli_fbase),
                                   fixture("libkpxsym.so").c_str(), true));
  cache.sort();
  EXPECT_EQ(cache.findSymbol(EXPORTED), exported);
  // The code just inside the function is named by it.
  const char* inside = static_cast<const char*>(exported) + 1;
  EXPECT_STREQ(static_cast<const char*>(cache.find(inside)), EXPORTED);
  dlclose(handle);
}

TEST_F(ElfParserTest, SymbolTableAndDebugFileCandidates) {
  struct Case {
    const char* label;
    const char* library;  // fixture placed at lib/<libraryName>
    const char* libraryName;
    std::vector<std::pair<const char*, std::string>> files;  // fixture, place (@ = debug root, ~ = dir)
    bool useDebugFiles;
    bool hidden, exported, other;
  };
  std::vector<Case> cases = {
      {"a full library never looks for debug files", "libkpxsym.so", "libkpxsym.so",
       {{"libkpxother.so", "@/.build-id/ab/cdef.debug"}, {"libkpxother.so", "~/lib/libkpxsym.debug"}},
       true, true, true, false},
      {"stripped without debug files: dynamic symbols", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {}, true, false, true, false},
      {"stripped, debug files not wanted", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {{"libkpxsym.debug", "@/.build-id/ab/cdef.debug"}}, false, false, true, false},
      {"by build id", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {{"libkpxsym.debug", "@/.build-id/ab/cdef.debug"}}, true, true, true, false},
      {"build id before debug link", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {{"libkpxother.so", "@/.build-id/ab/cdef.debug"}, {"libkpxsym.debug", "~/lib/libkpxsym.debug"}},
       true, false, false, true},
      {"debug link beside the library", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {{"libkpxsym.debug", "~/lib/libkpxsym.debug"}}, true, true, true, false},
      {"debug link in .debug", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {{"libkpxsym.debug", "~/lib/.debug/libkpxsym.debug"}}, true, true, true, false},
      {"debug link under the debug root", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {{"libkpxsym.debug", "@~/lib/libkpxsym.debug"}}, true, true, true, false},
      {"beside before .debug", "libkpxsym-stripped.so", "libkpxsym-stripped.so",
       {{"libkpxsym.debug", "~/lib/libkpxsym.debug"}, {"libkpxother.so", "~/lib/.debug/libkpxsym.debug"}},
       true, true, true, false},
      // The link names the library's own file: reading itself would end the search.
      {"debug link naming the library itself", "libkpxsym-stripped.so", "libkpxsym.debug",
       {{"libkpxsym.debug", "~/lib/.debug/libkpxsym.debug"}}, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string library = place(c.library, std::string("lib/") + c.libraryName);
    for (const auto& [name, where] : c.files) {
      std::string target = where;
      if (target[0] == '@') target = debugRoot_ + target.substr(1);
      size_t tilde = target.find('~');
      if (tilde != std::string::npos) target.replace(tilde, 1, dir_);
      fs::create_directories(fs::path(target).parent_path());
      fs::copy_file(fixture(name), target, fs::copy_options::overwrite_existing);
    }
    Loaded loaded = parse(library, c.useDebugFiles);
    EXPECT_TRUE(loaded.opened);
    EXPECT_EQ(loaded.hidden, c.hidden);
    EXPECT_EQ(loaded.local, c.hidden);
    EXPECT_EQ(loaded.exported, c.exported);
    EXPECT_EQ(loaded.other, c.other);
  }
}

TEST_F(ElfParserTest, FilesThatGiveNoSymbols) {
  writeBytes(dir_ + "/empty.so", {});
  writeBytes(dir_ + "/text.so", {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'});
  std::vector<char> elf32 = readBytes(fixture("libkpxsym.so"));
  elf32[EI_CLASS] = ELFCLASS32;
  writeBytes(dir_ + "/elf32.so", elf32);
  std::vector<char> bigEndian = readBytes(fixture("libkpxsym.so"));
  bigEndian[EI_DATA] = ELFDATA2MSB;
  writeBytes(dir_ + "/big-endian.so", bigEndian);

  for (const char* name : {"empty.so", "text.so", "elf32.so", "big-endian.so"}) {
    Loaded loaded = parse(dir_ + "/" + name, true);
    EXPECT_TRUE(loaded.opened) << name;
    EXPECT_EQ(loaded.count, 0) << name;
  }
  EXPECT_FALSE(parse(dir_ + "/missing.so", true).opened);
  EXPECT_TRUE(parse(dir_, true).opened);  // a directory opens but maps nothing
}

TEST_F(ElfParserTest, TruncatedFilesAreRefused) {
  std::vector<char> full = readBytes(fixture("libkpxsym.so"));
  ASSERT_GT(full.size(), 8192u);
  // The section headers sit at the end: every cut loses them. A cut a few
  // pages in would send an unchecked reader past the end of the mapping.
  size_t lengths[] = {1, 4, 16, 40, 63, 64, 65, 4096, 8192, full.size() / 2, full.size() - 64, full.size() - 1};
  for (size_t length : lengths) {
    std::string path = dir_ + "/cut-" + std::to_string(length) + ".so";
    writeBytes(path, std::vector<char>(full.begin(), full.begin() + length));
    Loaded loaded;
    std::string log = kpxtest::logAppendedBy([&] { loaded = parse(path, true); });
    EXPECT_TRUE(loaded.opened) << length;
    EXPECT_EQ(loaded.count, 0) << length;
    if (length >= 64) {
      EXPECT_NE(log.find("elf: " + path + ": section headers outside the file, symbols skipped"), std::string::npos)
          << length << "\n" << log;
    } else if (length >= 16) {
      EXPECT_NE(log.find("elf: " + path + ": truncated ELF header, symbols skipped"), std::string::npos)
          << length << "\n" << log;
    }
  }
}

TEST_F(ElfParserTest, CorruptOffsetsAndSizesAreRefused) {
  enum Outcome { NOTHING, DYNAMIC, FULL };
  struct Case {
    const char* label;
    const char* fixtureName;
    std::function<void(ElfImage&)> corrupt;
    Outcome outcome;
    const char* logged;  // null: no log line expected
  };
  const uint64_t huge = 0x7fffffffffff0000ull;
  std::vector<Case> cases = {
      {"section header offset far past the end", "libkpxsym.so",
       [&](ElfImage& e) { e.header()->e_shoff = huge; }, NOTHING, "section headers outside the file"},
      {"section header count past the end", "libkpxsym.so",
       [](ElfImage& e) { e.header()->e_shnum = 0xff00; }, NOTHING, "section headers outside the file"},
      {"section header size 0", "libkpxsym.so",
       [](ElfImage& e) { e.header()->e_shentsize = 0; }, NOTHING, "section headers outside the file"},
      {"misaligned section headers", "libkpxsym.so",
       [](ElfImage& e) { e.header()->e_shoff -= 4; }, NOTHING, "misaligned section headers"},
      {"name table index past the sections", "libkpxsym.so",
       [](ElfImage& e) { e.header()->e_shstrndx = e.header()->e_shnum + 5; }, NOTHING,
       "section names outside the file"},
      {"name table past the end", "libkpxsym.so",
       [&](ElfImage& e) { e.section(e.header()->e_shstrndx)->sh_offset = huge; }, NOTHING,
       "section names outside the file"},
      {"section name offset past the name table", "libkpxsym.so",
       [](ElfImage& e) { e.section(".symtab")->sh_name = 0x7ffffff0; }, DYNAMIC, nullptr},
      {"symbol entry size 0", "libkpxsym.so",
       [](ElfImage& e) { e.section(".symtab")->sh_entsize = 0; }, DYNAMIC, "unreadable symbol table"},
      {"symbol table size past the end", "libkpxsym.so",
       [&](ElfImage& e) { e.section(".symtab")->sh_size = huge; }, DYNAMIC, "unreadable symbol table"},
      {"symbol table offset past the end", "libkpxsym.so",
       [&](ElfImage& e) { e.section(".symtab")->sh_offset = huge; }, DYNAMIC, "unreadable symbol table"},
      {"string table link past the sections", "libkpxsym.so",
       [](ElfImage& e) { e.section(".symtab")->sh_link = 0x7fff; }, DYNAMIC, "symbol names outside the file"},
      {"string table past the end", "libkpxsym.so",
       [&](ElfImage& e) { e.section(".strtab")->sh_offset = huge; }, DYNAMIC, "symbol names outside the file"},
      {"names past a shortened string table", "libkpxsym.so",
       [](ElfImage& e) { e.section(".strtab")->sh_size = 1; }, NOTHING, "symbol names outside their table"},
      {"dynamic symbols past the end", "libkpxsym-stripped.so",
       [&](ElfImage& e) { e.section(".dynsym")->sh_size = huge; }, NOTHING, "unreadable symbol table"},
      {"build id note longer than its section", "libkpxsym-stripped.so",
       [](ElfImage& e) {
         Elf64_Shdr* note = e.section(".note.gnu.build-id");
         reinterpret_cast<Elf64_Nhdr*>(e.bytes.data() + note->sh_offset)->n_descsz = 60;
       },
       DYNAMIC, nullptr},
      {"build id note past the end", "libkpxsym-stripped.so",
       [&](ElfImage& e) { e.section(".note.gnu.build-id")->sh_offset = huge; }, DYNAMIC, nullptr},
      {"debug link without its terminating NUL", "libkpxsym-stripped.so",
       [](ElfImage& e) {
         Elf64_Shdr* link = e.section(".gnu_debuglink");
         memset(e.bytes.data() + link->sh_offset, 'a', link->sh_size);
       },
       DYNAMIC, "unterminated debug link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ElfImage image{readBytes(fixture(c.fixtureName))};
    c.corrupt(image);
    std::string path = dir_ + "/lib/corrupt.so";
    writeBytes(path, image.bytes);
    // A valid debug file by build id is placed only where the case must not use it.
    Loaded loaded;
    std::string log = kpxtest::logAppendedBy([&] { loaded = parse(path, true); });
    EXPECT_TRUE(loaded.opened);
    EXPECT_EQ(loaded.count == 0, c.outcome == NOTHING);
    EXPECT_EQ(loaded.exported, c.outcome != NOTHING);
    EXPECT_EQ(loaded.hidden, c.outcome == FULL);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find("elf: " + path + ": " + c.logged + ", symbols skipped"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("symbols skipped"), std::string::npos) << log;
    }
  }
}

TEST_F(ElfParserTest, CorruptDebugFileGivesWayToTheNextCandidate) {
  std::string library = place("libkpxsym-stripped.so", "lib/libkpxsym-stripped.so");
  std::vector<char> debug = readBytes(fixture("libkpxsym.debug"));
  writeBytes(buildIdPath(), std::vector<char>(debug.begin(), debug.begin() + 4096));

  Loaded loaded;
  std::string log = kpxtest::logAppendedBy([&] { loaded = parse(library, true); });
  EXPECT_TRUE(loaded.exported);
  EXPECT_FALSE(loaded.hidden);  // no other candidate: dynamic symbols
  EXPECT_NE(log.find("elf: " + buildIdPath() + ": section headers outside the file"), std::string::npos) << log;

  place("libkpxsym.debug", "lib/libkpxsym.debug");
  loaded = parse(library, true);
  EXPECT_TRUE(loaded.hidden);  // found by debug link
}

TEST_F(ElfParserTest, ImageInMemoryIsBoundedByTheCacheRange) {
  std::vector<char> bytes = readBytes(fixture("libkpxsym.so"));
  // Heap memory is 16-byte aligned, as the section headers need.
  NativeCodeCache bounded("[image]", bytes.data(), bytes.data() + bytes.size());
  ElfParser::parseMem(&bounded, bytes.data());
  const void* exported = bounded.findSymbol(EXPORTED);
  ASSERT_NE(exported, nullptr);
  EXPECT_GT(static_cast<const char*>(exported), bytes.data());
  EXPECT_NE(bounded.findSymbol(HIDDEN), nullptr);

  // Half the image: the section headers fall outside the range.
  NativeCodeCache half("[half]", bytes.data(), bytes.data() + bytes.size() / 2);
  std::string log = kpxtest::logAppendedBy([&] { ElfParser::parseMem(&half, bytes.data()); });
  EXPECT_EQ(half.count, 0);
  EXPECT_NE(log.find("elf: [half]: section headers outside the file"), std::string::npos) << log;

  NativeCodeCache unbounded("[unbounded]", nullptr, nullptr);
  log = kpxtest::logAppendedBy([&] { ElfParser::parseMem(&unbounded, bytes.data()); });
  EXPECT_EQ(unbounded.count, 0);
  EXPECT_NE(log.find("elf: [unbounded]: no address range for the image in memory"), std::string::npos) << log;
}

}  // namespace

// Process symbol tables: the real /proc/self/maps (the C library's malloc,
// the vdso), and maps and kallsyms texts written by the tests for the line
// formats, the choice of mappings and the load base.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/ElfParser.h"
#include "foundation/Symbols.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const char* name) { return std::string(KPX_SYMBOL_FIXTURES) + "/" + name; }
const void* at(uintptr_t address) { return reinterpret_cast<const void*>(address); }

// The caches of one parseMaps call, deleted at the end of the test.
struct Caches {
  std::vector<NativeCodeCache*> list;
  explicit Caches(int max) : list(max, nullptr) {}
  ~Caches() {
    for (NativeCodeCache* cache : list) delete cache;
  }
  int fill(int max, const char* maps = nullptr, const char* kallsyms = "/proc/kallsyms") {
    int n = maps == nullptr ? Symbols::parseMaps(list.data(), max) : Symbols::parseMaps(list.data(), max, maps, kallsyms);
    list.resize(n);
    return n;
  }
  NativeCodeCache* holding(const void* address) const {
    for (NativeCodeCache* cache : list) {
      if (cache->minAddress <= address && address < cache->maxAddress) return cache;
    }
    return nullptr;
  }
};

class SymbolsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kpxsymtestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const char* name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(SymbolsTest, MallocInTheCLibraryByAddressAndByName) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  const void* malloc = dlsym(libc, "malloc");  // the C library's own, not an interposer
  ASSERT_NE(malloc, nullptr);
  dlclose(libc);

  Caches caches(2048);
  int n = caches.fill(2048);
  ASSERT_GT(n, 1);
  EXPECT_STREQ(caches.list[0]->name, "[kernel]");
  NativeCodeCache* library = caches.holding(malloc);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(strstr(library->name, "libc"), nullptr) << library->name;
  EXPECT_EQ(library->findSymbol("malloc"), malloc);
  // By address: malloc or an alias of it at the same start.
  const char* name = static_cast<const char*>(library->find(static_cast<const char*>(malloc) + 1));
  ASSERT_NE(name, nullptr);
  EXPECT_NE(strstr(name, "malloc"), nullptr) << name;
  EXPECT_EQ(library->findSymbol(name), malloc);
}

TEST_F(SymbolsTest, VdsoIsReadFromMemory) {
  Caches caches(2048);
  caches.fill(2048);
  NativeCodeCache* vdso = nullptr;
  for (NativeCodeCache* cache : caches.list) {
    if (strcmp(cache->name, "[vdso]") == 0) vdso = cache;
  }
  if (vdso == nullptr) GTEST_SKIP() << "no vdso in this process";
  const void* clock = vdso->findSymbol("__vdso_clock_gettime");
  ASSERT_NE(clock, nullptr);
  EXPECT_TRUE(vdso->minAddress <= clock && clock < vdso->maxAddress);
}

TEST_F(SymbolsTest, CacheCountIsBoundedByMax) {
  Caches none(1);
  EXPECT_EQ(none.fill(0), 0);

  // With room for one, only the kernel: the maps file is not needed.
  Caches kernelOnly(1);
  ASSERT_EQ(kernelOnly.fill(1, "/nonexistent/maps", "/nonexistent/kallsyms"), 1);
  EXPECT_STREQ(kernelOnly.list[0]->name, "[kernel]");
  EXPECT_EQ(kernelOnly.list[0]->count, 0);

  Caches three(3);
  EXPECT_EQ(three.fill(3), 3);
}

TEST_F(SymbolsTest, MappingsFromTheMapsFormat) {
  std::string library = fixture("libkpxsym.so");
  std::string spaced = dir_ + "/dir with blanks/libkpxsym.so";
  fs::create_directories(fs::path(spaced).parent_path());
  fs::copy_file(library, spaced);
  std::string maps = write("maps",
      "7f0000001000-7f0000005000 r-xp 00002000 08:01 1234                       " + library + "\n"
      "7f0000005000-7f0000006000 r--p 00006000 08:01 1234                       /lib/read-only.so\n"
      "7f0000006000-7f0000007000 rw-p 00007000 08:01 1234                       /lib/writable.so\n"
      "7f0000007000-7f0000008000 -wxp 00000000 08:01 1234                       /lib/write-exec.so\n"
      "7f0000008000-7f0000009000 r-xp 00000000 00:00 0                          \n"
      "7f0000009000-7f000000a000 rwxp 00000000 00:00 0\n"
      "ffffffffff600000-ffffffffff601000 r-xp 00000000 00:00 0                  [vsyscall]\n"
      "7f000000a000-7f000000b000 r-xp 00000000 00:00 0                          [jit region]\n"
      "7f000000b000-7f000000c000 r-xp 00000000 08:01 77                         /nonexistent/lib.so\n"
      "not a maps line\n"
      "7f000000c000-7f000000d000 r-xp 00001000 08:01 99 " + spaced + "\n"
      "7f000000d000-7f000000e000 r-xp 00000000 08:01 100                        /lib/last.so\n"
      "7f000000e000-7f000000f000 r-xp 00000000 08:01 101                        /lib/beyond-max.so\n");
  std::string kallsyms = write("kallsyms", "");

  Caches caches(7);
  ASSERT_EQ(caches.fill(7, maps.c_str(), kallsyms.c_str()), 7);

  struct Expected {
    std::string name;
    uintptr_t start, end;
    bool symbols;
  } expected[] = {
      {"[kernel]", 0, 0, false},
      {library, 0x7f0000001000, 0x7f0000005000, true},
      {"[vsyscall]", 0xffffffffff600000, 0xffffffffff601000, false},
      {"[jit region]", 0x7f000000a000, 0x7f000000b000, false},
      {"/nonexistent/lib.so", 0x7f000000b000, 0x7f000000c000, false},
      {spaced, 0x7f000000c000, 0x7f000000d000, true},
      {"/lib/last.so", 0x7f000000d000, 0x7f000000e000, false},
  };
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(caches.list[i]->name, expected[i].name);
    EXPECT_EQ(caches.list[i]->minAddress, at(expected[i].start));
    EXPECT_EQ(caches.list[i]->maxAddress, at(expected[i].end));
    EXPECT_EQ(caches.list[i]->count > 0, expected[i].symbols);
  }

  // The load base is the mapping's start minus its file offset.
  NativeCodeCache offsets("offsets", nullptr, nullptr);
  ASSERT_TRUE(ElfParser::parseFile(&offsets, nullptr, library.c_str(), false));
  uintptr_t value = reinterpret_cast<uintptr_t>(offsets.findSymbol("kpx_fixture_exported"));
  ASSERT_NE(value, 0u);
  EXPECT_EQ(caches.list[1]->findSymbol("kpx_fixture_exported"), at(0x7efffffff000 + value));
  EXPECT_EQ(caches.list[5]->findSymbol("kpx_fixture_exported"), at(0x7f000000b000 + value));
}

TEST_F(SymbolsTest, MapsLineFields) {
  char line[] = "7f0000001000-7f0000005000 r-xp 00002000 fd:01 123456   /lib/x.so";
  MapsLine entry;
  ASSERT_TRUE(entry.parse(line));
  EXPECT_EQ(entry.start, 0x7f0000001000ul);
  EXPECT_EQ(entry.end, 0x7f0000005000ul);
  EXPECT_STREQ(entry.permissions, "r-xp");
  EXPECT_EQ(entry.offset, 0x2000ul);
  EXPECT_EQ(entry.inode, 123456ul);  // decimal
  EXPECT_STREQ(entry.path, "/lib/x.so");

  char noBlank[] = "7f0000001000-7f0000005000 r-xp 00002000 fd:01 0";
  EXPECT_FALSE(MapsLine().parse(noBlank));
  char empty[] = "";
  EXPECT_FALSE(MapsLine().parse(empty));
}

TEST_F(SymbolsTest, KernelTextSymbols) {
  std::string kallsyms = write("kallsyms",
      "ffffffff81000000 T _stext\n"
      "ffffffff81000010 t local_text\n"
      "ffffffff81000020 W weak_text\n"
      "ffffffff81000030 w weak_local\n"
      "ffffffff81000040 D data_symbol\n"
      "ffffffff81000050 r rodata_symbol\n"
      "0000000000000000 T hidden_address\n"
      "ffffffffc0001000 t module_text\t[ext4]\n"
      "zzzz T not_hex\n"
      "ffffffff81000060 T\n"
      "ffffffff81000070 Tx glued\n");
  NativeCodeCache kernel("[kernel]", nullptr, nullptr);
  Symbols::parseKernelSymbols(&kernel, kallsyms.c_str());

  struct Case {
    uintptr_t address;
    const char* name;
  } cases[] = {
      {0xffffffff81000000, "_stext_[k]"},       {0xffffffff81000010, "local_text_[k]"},
      {0xffffffff81000020, "weak_text_[k]"},    {0xffffffff81000030, "weak_local_[k]"},
      {0xffffffffc0001000, "module_text\t[ext4]_[k]"},
  };
  ASSERT_EQ(kernel.count, 5);
  for (const Case& c : cases) EXPECT_EQ(kernel.findSymbol(c.name), at(c.address)) << c.name;
  for (int i = 0; i < kernel.count; i++) EXPECT_EQ(kernel.blobs[i].start, kernel.blobs[i].end);

  // All addresses hidden, as for an unprivileged reader: an empty cache.
  std::string hidden = write("hidden", "0000000000000000 T _stext\n0000000000000000 t other\n");
  NativeCodeCache empty("[kernel]", nullptr, nullptr);
  Symbols::parseKernelSymbols(&empty, hidden.c_str());
  EXPECT_EQ(empty.count, 0);
  Symbols::parseKernelSymbols(&empty, "/nonexistent/kallsyms");
  EXPECT_EQ(empty.count, 0);
}

}  // namespace

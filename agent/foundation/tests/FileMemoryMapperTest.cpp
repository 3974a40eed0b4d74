// The file memory mapper: values patched big-endian at offsets of a written
// file, in region mode and page mode alike, the file's size restored, the
// page pool's eviction order, the options, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TransferSupport.h"
#include "foundation/FileMemoryMapper.h"
#include "foundation/FileUtils.h"

using kpxtest::hex;

namespace {

const long OS_PAGE = sysconf(_SC_PAGESIZE);

std::string str(const XStringImpl<char>& s) { return std::string(s.text, s.length); }

class FileMemoryMapperTest : public testing::Test {
 protected:
  std::string makeFile(const std::string& name, long size) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(size), '\0');
    return path;
  }
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  kpxtest::TempDir dir_;
};

struct Patch {
  long offset;
  long value;
  int size;
  const char* bytes;
};

// Spread over the file, across OS pages and 64 KiB pages, at both ends.
const Patch PATCHES[] = {
    {0, 0xAB, 1, "ab"},
    {100, 0x1234, 2, "12 34"},
    {4094, 0x01020304, 4, "01 02 03 04"},
    {65533, 0x0102030405060708L, 8, "01 02 03 04 05 06 07 08"},
    {70000, 0x0A0B0C, 3, "0a 0b 0c"},
    {131070, -1, 5, "ff ff ff ff ff"},
    {149996, 0x7FFFFFFF, 4, "7f ff ff ff"},
};

TEST_F(FileMemoryMapperTest, RegionAndPagesPatchTheSameBytes) {
  for (const char* limit : {"", "_region_limit_mb=-1"}) {
    kpxtest::OptionsScope options({limit});
    std::string path = makeFile("dump", 150000);
    {
      FileMemoryMapper mapper(path.c_str(), 0, -1);
      ASSERT_TRUE(mapper.isOpened());
      EXPECT_EQ(mapper.region == nullptr, *limit != 0) << limit;
      for (const Patch& p : PATCHES) mapper.put(p.offset, p.value, p.size);
      EXPECT_FALSE(mapper.failed);
    }
    std::string data = content(path);
    ASSERT_EQ(data.size(), 150000u) << limit;
    std::string expected(150000, '\0');
    for (const Patch& p : PATCHES) {
      EXPECT_EQ(hex(data.substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.size))), p.bytes)
          << limit << " at " << p.offset;
      for (int i = 0; i < p.size; i++) expected[p.offset + i] = static_cast<char>(p.value >> (8 * (p.size - 1 - i)));
    }
    EXPECT_TRUE(data == expected) << limit << ": bytes outside the patches changed";
  }
}

TEST_F(FileMemoryMapperTest, FileKeepsItsSize) {
  ASSERT_EQ(OS_PAGE, 4096);
  std::string odd = makeFile("odd", 10000);
  {
    FileMemoryMapper mapper(odd.c_str(), 0, -1);
    ASSERT_TRUE(mapper.isOpened());
    EXPECT_EQ(getFileSize(odd.c_str()), 12288);
    EXPECT_EQ(mapper.alignedEnd, 12288);
    mapper.put(9996, 0x11223344, 4);
  }
  EXPECT_EQ(getFileSize(odd.c_str()), 10000);
  EXPECT_EQ(hex(content(odd).substr(9996)), "11 22 33 44");

  std::string even = makeFile("even", 8192);
  {
    FileMemoryMapper mapper(even.c_str(), 0, -1);
    EXPECT_EQ(getFileSize(even.c_str()), 8192);
  }
  EXPECT_EQ(getFileSize(even.c_str()), 8192);
}

TEST_F(FileMemoryMapperTest, PatchesOutsideTheRangeFail) {
  kpxtest::OptionsScope options({});
  std::string path = makeFile("dump", 10000);
  FileMemoryMapper mapper(path.c_str(), 100, 9000);
  ASSERT_TRUE(mapper.isOpened());
  EXPECT_EQ(mapper.alignedStart, 0);
  mapper.put(8996, 1, 4);
  mapper.put(100, 1, 1);
  EXPECT_AGENT_FAILURE(mapper.put(8997, 1, 4),
                       "error at FileMemoryMapper:324: FileMemoryMapper: bad offset 8997 dataSize=4");
  EXPECT_AGENT_FAILURE(mapper.put(99, 1, 1),
                       "error at FileMemoryMapper:324: FileMemoryMapper: bad offset 99 dataSize=1");
  EXPECT_AGENT_FAILURE(mapper.put(200, 1, 9),
                       "error at FileMemoryMapper:324: FileMemoryMapper: bad offset 200 dataSize=9");
  EXPECT_AGENT_FAILURE(mapper.put(200, 1, 0),
                       "error at FileMemoryMapper:324: FileMemoryMapper: bad offset 200 dataSize=0");
}

TEST_F(FileMemoryMapperTest, BadRangesFail) {
  std::string path = makeFile("dump", 10000);
  EXPECT_AGENT_FAILURE(FileMemoryMapper(path.c_str(), 500, 500), "error at FileMemoryMapper:103: assertion failed");
  EXPECT_AGENT_FAILURE(FileMemoryMapper(path.c_str(), 600, 500), "error at FileMemoryMapper:103: assertion failed");
  EXPECT_AGENT_FAILURE(FileMemoryMapper(path.c_str(), 0, 10001), "error at FileMemoryMapper:107: assertion failed");
  EXPECT_EQ(getFileSize(path.c_str()), 10000);
}

// Least recently used goes first; a page touched again stays.
TEST_F(FileMemoryMapperTest, PagePoolEvictsTheLeastRecentlyUsed) {
  kpxtest::OptionsScope options({"_region_limit_mb=-1"});
  const long page = 65536;
  std::string path = makeFile("dump", 17 * page + 10);
  {
    FileMemoryMapper mapper(path.c_str(), 0, -1);
    ASSERT_EQ(mapper.region, nullptr);
    ASSERT_EQ(mapper.pageSize, page);
    ASSERT_EQ(mapper.maxPageCount, 16);
    for (long i = 0; i < 16; i++) mapper.put(i * page + 8, i + 1, 2);
    EXPECT_EQ(mapper.pages.length, 16);
    EXPECT_EQ(mapper.unmapCount, 0);
    mapper.put(16, 0x55, 1);  // page 0 again: most recent
    EXPECT_EQ(mapper.pages[0].offset, 0);
    mapper.put(16 * page + 8, 17, 2);
    EXPECT_EQ(mapper.unmapCount, 1);
    EXPECT_EQ(mapper.pages.length, 16);
    EXPECT_EQ(mapper.pages[0].offset, 16 * page);
    EXPECT_EQ(mapper.pages[1].offset, 0);
    for (int i = 0; i < mapper.pages.length; i++) EXPECT_NE(mapper.pages[i].offset, page) << i;
    mapper.put(page + 10, 0x66, 1);  // page 1 comes back, page 2 goes
    EXPECT_EQ(mapper.unmapCount, 2);
    for (int i = 0; i < mapper.pages.length; i++) EXPECT_NE(mapper.pages[i].offset, 2 * page) << i;
  }
  std::string data = content(path);
  for (long i = 0; i < 17; i++)
    EXPECT_EQ(hex(data.substr(i * page + 8, 2)), hex(std::string{0, static_cast<char>(i + 1)})) << i;
  EXPECT_EQ(hex(data.substr(16, 1)), "55");
  EXPECT_EQ(hex(data.substr(page + 10, 1)), "66");
}

TEST_F(FileMemoryMapperTest, PageSizeAndCountFromTheOptions) {
  ASSERT_EQ(OS_PAGE, 4096);
  struct Case {
    std::vector<const char*> options;
    int pageSize;
    int pageCount;
  };
  const Case cases[] = {
      {{}, 65536, 16},
      {{"_page_size=1"}, 4096, 16},
      {{"_page_size=66"}, 65536, 16},
      {{"_page_size=0"}, 65536, 16},
      {{"_page_size=-4"}, 65536, 16},
      {{"_page_size=128", "_page_count=3"}, 131072, 3},
      {{"_page_count=-1"}, 65536, 16},
  };
  std::string path = makeFile("dump", 10000);
  for (const Case& c : cases) {
    kpxtest::OptionsScope options({});
    for (const char* item : c.options) ourOptions.internalOptions.push(item);
    FileMemoryMapper mapper(path.c_str(), 0, -1);
    EXPECT_EQ(mapper.pageSize, c.pageSize) << (c.options.empty() ? "" : c.options[0]);
    EXPECT_EQ(mapper.maxPageCount, c.pageCount) << (c.options.empty() ? "" : c.options[0]);
  }
}

TEST_F(FileMemoryMapperTest, SmallPagesStillPatchAcrossTheirEdges) {
  kpxtest::OptionsScope options({"_region_limit_mb=-1", "_page_size=1", "_page_count=2"});
  std::string path = makeFile("dump", 20000);
  {
    FileMemoryMapper mapper(path.c_str(), 0, -1);
    ASSERT_EQ(mapper.pageSize, 4096);
    mapper.put(4093, 0x0102030405060708L, 8);
    mapper.put(12290, 0x0A0B, 2);
    mapper.put(8190, 0x0C0D0E, 3);
    EXPECT_EQ(mapper.pages.length, 2);
  }
  std::string data = content(path);
  EXPECT_EQ(hex(data.substr(4093, 8)), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(hex(data.substr(12290, 2)), "0a 0b");
  EXPECT_EQ(hex(data.substr(8190, 3)), "0c 0d 0e");
}

TEST_F(FileMemoryMapperTest, RegionLimit) {
  struct Case {
    long fileSize;
    bool region;
  };
  const Case cases[] = {{3 << 20, false}, {1 << 20, true}, {(1 << 20) - 5, true}};
  for (const Case& c : cases) {
    kpxtest::OptionsScope options({"_region_limit_mb=1"});
    std::string path = makeFile("dump", c.fileSize);
    bool mapped = false;
    std::string log = kpxtest::logAppendedBy([&] {
      FileMemoryMapper mapper(path.c_str(), 0, -1);
      mapped = mapper.region != nullptr;
      mapper.put(c.fileSize - 1, 7, 1);
    });
    EXPECT_EQ(mapped, c.region) << c.fileSize;
    EXPECT_NE(log.find("FileMemoryMapper: region limit=1 MB"), std::string::npos) << log;
    EXPECT_EQ(log.find("FileMemoryMapper: using pages") != std::string::npos, !c.region) << log;
    EXPECT_EQ(content(path).back(), 7);
  }
}

TEST_F(FileMemoryMapperTest, LogsItsLayoutAndItsUnmaps) {
  kpxtest::OptionsScope options({"_region_limit_mb=-1"});
  std::string path = makeFile("dump", 10000);
  std::string log = kpxtest::logAppendedBy([&] {
    FileMemoryMapper mapper(path.c_str(), 100, -1);
    mapper.put(200, 1, 1);
  });
  std::string layout = "FileMemoryMapper: " + path +
                       "\n length=10000 (0 MB)\n start=100 (0 MB) startAligned=0\n end=-1 (0 MB) endAligned=12288"
                       "\n regionSize=12288 (0 MB)\n osPageSize=4096\n page=65536\n pageCount=16";
  EXPECT_NE(log.find(layout), std::string::npos) << log;
  EXPECT_NE(log.find("FileMemoryMapper: region limit=-1 MB"), std::string::npos) << log;
  EXPECT_NE(log.find("~FileMemoryMapper: 1\n"), std::string::npos) << log;
}

TEST_F(FileMemoryMapperTest, UnusableFilesGiveAMapperThatIsNotOpened) {
  struct Case {
    std::string path;
    const char* logged;
  };
  std::string empty = makeFile("empty", 0);
  const Case cases[] = {
      {empty, " invalid length=0"},
      {dir_.path() + "/missing", " invalid length=-1"},
      {dir_.path(), " invalid length=-1"},
  };
  for (const Case& c : cases) {
    bool opened = true;
    std::string log = kpxtest::logAppendedBy([&] {
      FileMemoryMapper mapper(c.path.c_str(), 0, -1);
      opened = mapper.isOpened();
    });
    EXPECT_FALSE(opened) << c.path;
    EXPECT_NE(log.find("FileMemoryMapper: error: " + c.path + "\n" + c.logged), std::string::npos) << log;
  }
  if (geteuid() != 0) {
    std::string readOnly = makeFile("readonly", 5000);
    chmod(readOnly.c_str(), 0444);
    bool opened = true;
    std::string log = kpxtest::logAppendedBy([&] {
      FileMemoryMapper mapper(readOnly.c_str(), 0, -1);
      opened = mapper.isOpened();
    });
    EXPECT_FALSE(opened);
    EXPECT_NE(log.find("FileMemoryMapper: file open failed"), std::string::npos) << log;
    EXPECT_EQ(getFileSize(readOnly.c_str()), 5000);
  }
}

TEST(FileMemoryMapperTextTest, SizeTextAndRounding) {
  const std::pair<long, const char*> sizes[] = {
      {-1, "-1 (0 MB)"}, {0, "0 (0 MB)"}, {1048575, "1048575 (0 MB)"}, {3145728, "3145728 (3 MB)"}};
  for (const auto& [size, text] : sizes) EXPECT_EQ(str(FileMemoryMapper::getSizeText(size)), text);
  EXPECT_EQ(FileMemoryMapper::round(10000, 4096), 8192);
  EXPECT_EQ(FileMemoryMapper::round(8192, 4096), 8192);
  EXPECT_EQ(FileMemoryMapper::round(67584, 4096), 65536);
}

}  // namespace

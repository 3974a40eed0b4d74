// Reading single entries of ZIP and JAR archives: every entry equals what
// was put in, whatever its size and compression; a missing entry, damaged
// data or a wrong size gives false and never more bytes than the entry has.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TransferSupport.h"
#include "foundation/ZipReader.h"

namespace {

std::string str(const XStringImpl<char>& s) { return std::string(s.text, s.length); }

std::string bytesOf(const XVector<unsigned char, 10>& v) {
  return std::string(reinterpret_cast<const char*>(v.items), static_cast<size_t>(v.length));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Entry {
  std::string name;
  std::string content;
  bool deflated;
};

std::string noise(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned state = seed;
  for (size_t i = 0; i < size; i++) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<char>(state >> 16);
  }
  return data;
}

void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const Entry& e : entries) {
    zip_fileinfo info = {};
    ASSERT_EQ(zipOpenNewFileInZip64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    e.deflated ? Z_DEFLATED : 0, e.deflated ? Z_DEFAULT_COMPRESSION : 0, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, e.content.data(), static_cast<unsigned>(e.content.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// The entries around the reader's 1,024-byte pieces, stored and deflated.
std::vector<Entry> sampleEntries() {
  return {
      {"empty", "", true},
      {"one", "x", true},
      {"below", noise(1023, 1), false},
      {"exact", noise(1024, 2), true},
      {"exact-stored", noise(1024, 3), false},
      {"above", noise(1025, 4), true},
      {"two-pieces", noise(2048, 5), false},
      {"a/b/Probe.class", noise(5000, 6), true},
      {"big", std::string(300000, 'z') + noise(70000, 7), true},
  };
}

class ZipReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/sample.zip";
    writeZip(path_, sampleEntries());
  }
  kpxtest::TempDir dir_;
  std::string path_;
};

TEST_F(ZipReaderTest, EveryEntryEqualsItsContent) {
  ZipHandle zip = OpenZip(path_.c_str());
  ASSERT_NE(zip, nullptr);
  std::vector<Entry> entries = sampleEntries();
  ASSERT_EQ(GetZipItemCount(zip), static_cast<int>(entries.size()));
  for (int i = 0; i < static_cast<int>(entries.size()); i++) {
    ZipItem item;
    ASSERT_EQ(GetZipItem(zip, i, &item), ZIP_ITEM_OK);
    EXPECT_EQ(item.index, i);
    EXPECT_EQ(str(item.name), entries[i].name);
    ASSERT_EQ(item.uncompressedSize, static_cast<long>(entries[i].content.size()));
    XVector<unsigned char, 10> bytes;
    EXPECT_TRUE(unzipEntryToVector(&zip, static_cast<int>(item.uncompressedSize), i, &bytes)) << item.name.text;
    EXPECT_TRUE(bytesOf(bytes) == entries[i].content) << item.name.text;
  }
  EXPECT_EQ(CloseZipU(zip), ZIP_ITEM_OK);
}

TEST_F(ZipReaderTest, MissingEntryGivesFalse) {
  ZipHandle zip = OpenZip(path_.c_str());
  ASSERT_NE(zip, nullptr);
  int count = GetZipItemCount(zip);
  ZipItem item;
  EXPECT_EQ(GetZipItem(zip, count, &item), ZIP_ITEM_MISSING);
  EXPECT_EQ(GetZipItem(zip, -1, &item), ZIP_ITEM_MISSING);
  for (int size : {0, 10, 1024}) {
    XVector<unsigned char, 10> bytes;
    EXPECT_FALSE(unzipEntryToVector(&zip, size, count, &bytes)) << size;
    EXPECT_EQ(bytes.length, 0) << size;
  }
  CloseZipU(zip);
}

// A size that does not match the entry is a failure, and the vector never
// gets bytes the entry does not have.
TEST_F(ZipReaderTest, WrongSizesGiveFalse) {
  ZipHandle zip = OpenZip(path_.c_str());
  ASSERT_NE(zip, nullptr);
  const int one = 1;        // "one": 1 byte
  const int twoPieces = 6;  // 2,048 bytes
  struct Case {
    int index;
    int size;
    int mostBytes;
  };
  const Case cases[] = {
      {one, 2, 1},           {one, 1000, 1}, {one, 5000, 1}, {twoPieces, 2047, 2048}, {twoPieces, 3000, 2048},
      {twoPieces, 100, 2048}};
  for (const Case& c : cases) {
    XVector<unsigned char, 10> bytes;
    EXPECT_FALSE(unzipEntryToVector(&zip, c.size, c.index, &bytes)) << c.index << " " << c.size;
    EXPECT_LE(bytes.length, c.mostBytes) << c.index << " " << c.size;
  }
  // The reader is still usable afterwards.
  XVector<unsigned char, 10> bytes;
  EXPECT_TRUE(unzipEntryToVector(&zip, 2048, twoPieces, &bytes));
  EXPECT_TRUE(bytesOf(bytes) == sampleEntries()[twoPieces].content);
  CloseZipU(zip);
}

// Reading another entry in the middle of one starts that one afresh.
TEST_F(ZipReaderTest, EntriesCanBeInterleaved) {
  ZipHandle zip = OpenZip(path_.c_str());
  ASSERT_NE(zip, nullptr);
  std::vector<Entry> entries = sampleEntries();
  char piece[1024];
  EXPECT_EQ(UnzipItem(zip, 8, piece, sizeof(piece)), ZIP_ITEM_MORE);
  XVector<unsigned char, 10> probe;
  EXPECT_TRUE(unzipEntryToVector(&zip, 5000, 7, &probe));
  EXPECT_TRUE(bytesOf(probe) == entries[7].content);
  XVector<unsigned char, 10> big;
  EXPECT_TRUE(unzipEntryToVector(&zip, static_cast<int>(entries[8].content.size()), 8, &big));
  EXPECT_TRUE(bytesOf(big) == entries[8].content);
  CloseZipU(zip);
}

TEST_F(ZipReaderTest, DamagedDataGivesFalse) {
  std::string archive = readAll(path_);
  const std::string stored = sampleEntries()[2].content;  // "below", stored as is
  size_t at = archive.find(stored.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  archive[at + 500] = static_cast<char>(archive[at + 500] ^ 0x40);
  std::string damaged = dir_.path() + "/damaged.zip";
  std::ofstream(damaged, std::ios::binary) << archive;

  ZipHandle zip = OpenZip(damaged.c_str());
  ASSERT_NE(zip, nullptr);
  XVector<unsigned char, 10> bytes;
  EXPECT_FALSE(unzipEntryToVector(&zip, 1023, 2, &bytes));
  XVector<unsigned char, 10> other;
  EXPECT_TRUE(unzipEntryToVector(&zip, 1024, 3, &other));
  CloseZipU(zip);
}

TEST_F(ZipReaderTest, WhatIsNotAnArchiveCannotBeOpened) {
  std::string text = dir_.path() + "/plain.txt";
  std::ofstream(text) << "not an archive";
  EXPECT_EQ(OpenZip(text.c_str()), nullptr);
  EXPECT_EQ(OpenZip((dir_.path() + "/missing.jar").c_str()), nullptr);
  EXPECT_EQ(GetZipItemCount(nullptr), 0);
  EXPECT_EQ(CloseZipU(nullptr), ZIP_ITEM_BAD_ARGUMENT);
  char piece[16];
  EXPECT_EQ(UnzipItem(nullptr, 0, piece, sizeof(piece)), ZIP_ITEM_BAD_ARGUMENT);
  EXPECT_AGENT_FAILURE(unzipEntryToVector(nullptr, 1, 0, nullptr),
                       "error at ZipReader:110: assertion failed: value is NULL");
}

// A JAR written by the JDK's jar tool during the build.
TEST(ZipReaderJarTest, EntriesOfAJarFromTheJdkTool) {
  ZipHandle zip = OpenZip(KPX_FIXTURE_JAR);
  ASSERT_NE(zip, nullptr);
  const char* const names[] = {"a/b/Probe.class", "a/b/Probe$1.class", "exact.bin", "empty.txt"};
  int found = 0;
  for (int i = 0; i < GetZipItemCount(zip); i++) {
    ZipItem item;
    ASSERT_EQ(GetZipItem(zip, i, &item), ZIP_ITEM_OK);
    for (const char* name : names) {
      if (str(item.name) != name) continue;
      found++;
      std::string expected = readAll(std::string(KPX_FIXTURE_JAR_ROOT) + "/" + name);
      ASSERT_EQ(item.uncompressedSize, static_cast<long>(expected.size())) << name;
      XVector<unsigned char, 10> bytes;
      EXPECT_TRUE(unzipEntryToVector(&zip, static_cast<int>(item.uncompressedSize), i, &bytes)) << name;
      EXPECT_TRUE(bytesOf(bytes) == expected) << name;
    }
  }
  EXPECT_EQ(found, 4);
  CloseZipU(zip);
}

}  // namespace

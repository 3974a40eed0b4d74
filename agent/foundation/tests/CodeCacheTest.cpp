// Address-range tables: insertion-order lookup, removal that hides a range,
// growth past the first 1000 blobs, the blob order, and symbol caches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/CodeCache.h"
#include "foundation/NativeCodeCache.h"

namespace {

const void* at(uintptr_t address) { return reinterpret_cast<const void*>(address); }
jmethodID method(uintptr_t id) { return reinterpret_cast<jmethodID>(id); }
const char* nameAt(const NativeCodeCache& cache, uintptr_t address) {
  return static_cast<const char*>(cache.find(at(address)));
}

TEST(CodeCacheTest, FindsTheFirstBlobInInsertionOrder) {
  CodeCache cache;
  cache.add(at(0x2000), 0x100, method(1));
  cache.add(at(0x1000), 0x2000, method(2));  // overlaps the first
  cache.add(at(0x5000), 0, method(3));       // empty range

  struct Case {
    uintptr_t address;
    uintptr_t expected;
  } cases[] = {
      {0x0fff, 0}, {0x1000, 2}, {0x1fff, 2}, {0x2000, 1}, {0x20ff, 1},
      {0x2100, 2}, {0x2fff, 2}, {0x3000, 0}, {0x5000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache.find(at(c.address)), at(c.expected)) << std::hex << c.address;
  }
}

TEST(CodeCacheTest, RemovedBlobHidesItsRangeAlsoFromLaterBlobs) {
  CodeCache cache;
  cache.add(at(0x1000), 0x100, method(1));
  cache.add(at(0x1000), 0x100, method(2));
  cache.remove(at(0x1000), method(9));  // no blob with this method: nothing changes
  EXPECT_EQ(cache.find(at(0x1010)), at(1));

  cache.remove(at(0x1000), method(1));
  cache.add(at(0x1000), 0x100, method(3));  // recompiled into the same addresses
  EXPECT_EQ(cache.count, 3);
  EXPECT_EQ(cache.find(at(0x1010)), nullptr);

  cache.remove(at(0x1000), method(2));  // the second blob keeps its range too
  EXPECT_EQ(cache.blobs[1].start, at(0x1000));
  EXPECT_EQ(cache.blobs[1].end, at(0x1100));
  EXPECT_EQ(cache.find(at(0x1010)), nullptr);
}

TEST(CodeCacheTest, GrowsByDoublingAndKeepsEveryBlob) {
  CodeCache cache;
  EXPECT_EQ(cache.capacity, 1000);
  const int blobs = 2500;
  for (int i = 0; i < blobs; i++) cache.add(at(0x10000 + i * 16), 16, method(i + 1));
  EXPECT_EQ(cache.count, blobs);
  EXPECT_EQ(cache.capacity, 4000);
  for (int i = 0; i < blobs; i += 97) EXPECT_EQ(cache.find(at(0x10000 + i * 16 + 15)), at(i + 1));
  EXPECT_EQ(cache.find(at(0x10000 + blobs * 16)), nullptr);
}

TEST(CodeCacheTest, BlobOrder) {
  struct Case {
    CodeBlob left;
    CodeBlob right;
    int expected;
  } cases[] = {
      {{at(0x1000), at(0x2000), nullptr}, {at(0x2000), at(0x2100), nullptr}, -1},
      {{at(0x1000), at(0x3000), nullptr}, {at(0x1000), at(0x2000), nullptr}, -1},  // longer first
      {{at(0x1000), at(0x2000), nullptr}, {at(0x1000), at(0x3000), nullptr}, 1},
      {{at(0x1000), at(0x2000), at(1)}, {at(0x1000), at(0x2000), at(2)}, 0},
      // Addresses compare unsigned: the upper half sorts last.
      {{at(0xffffffff81000000), at(0xffffffff81000010), nullptr}, {at(0x1000), at(0x2000), nullptr}, 1},
  };
  for (const Case& c : cases) {
    int result = CodeBlob::comparator(&c.left, &c.right);
    EXPECT_EQ(result > 0 ? 1 : result < 0 ? -1 : 0, c.expected) << std::hex << c.left.start << " " << c.right.start;
  }
}

TEST(NativeCodeCacheTest, KeepsCopiesOfNames) {
  char name[] = "/lib/libsample.so";
  char symbol[] = "first";
  NativeCodeCache cache(name, at(0x1000), at(0x9000));
  cache.add(at(0x1000), 0x10, symbol);
  strcpy(name, "/lib/changed.so!");
  strcpy(symbol, "other");
  EXPECT_STREQ(cache.name, "/lib/libsample.so");
  EXPECT_STREQ(nameAt(cache, 0x1008), "first");
}

TEST(NativeCodeCacheTest, SortOrdersBlobsAndFillsOnlyAMissingRange) {
  struct Case {
    const void* min;
    const void* max;
    const void* expectedMin;
    const void* expectedMax;
  } cases[] = {
      {nullptr, nullptr, at(0x1000), at(0x4000)},
      {at(0x800), nullptr, at(0x800), at(0x4000)},
      {nullptr, at(0x8000), at(0x1000), at(0x8000)},
      {at(0x800), at(0x8000), at(0x800), at(0x8000)},
  };
  for (const Case& c : cases) {
    NativeCodeCache cache("lib", c.min, c.max);
    cache.add(at(0x3000), 0x1000, "last");
    cache.add(at(0x1000), 0x10, "short");
    cache.add(at(0x1000), 0x100, "long");
    cache.sort();
    EXPECT_EQ(cache.minAddress, c.expectedMin);
    EXPECT_EQ(cache.maxAddress, c.expectedMax);
    ASSERT_EQ(cache.count, 3);
    EXPECT_STREQ(static_cast<const char*>(cache.blobs[0].method), "long");
    EXPECT_STREQ(static_cast<const char*>(cache.blobs[1].method), "short");
    EXPECT_STREQ(static_cast<const char*>(cache.blobs[2].method), "last");
    EXPECT_STREQ(nameAt(cache, 0x1008), "long");
  }

  NativeCodeCache empty("[stubs]", nullptr, nullptr);
  empty.sort();
  EXPECT_EQ(empty.minAddress, nullptr);
  EXPECT_EQ(empty.maxAddress, nullptr);
}

TEST(NativeCodeCacheTest, FindSymbolMatchesExactNamesFromTheFirstBlob) {
  NativeCodeCache cache("lib", nullptr, nullptr);
  cache.add(at(0x1000), 0x10, "call_stub_entry");
  cache.add(at(0x2000), 0x10, "call_stub");
  cache.add(at(0x3000), 0x10, "call_stub");
  // A blob without a name is passed over.
  free(const_cast<void*>(cache.blobs[0].method));
  cache.blobs[0].method = nullptr;
  EXPECT_EQ(cache.findSymbol("call_stub"), at(0x2000));
  EXPECT_EQ(cache.findSymbol("call_"), nullptr);
  EXPECT_EQ(cache.findSymbol("call_stub_entry"), nullptr);
}

}  // namespace

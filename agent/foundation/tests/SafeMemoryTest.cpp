// Reads through the kernel: mapped memory is copied, and memory that is not
// readable (never mapped, unmapped, no access) fails the read instead of
// faulting, also when only the end of a range is missing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "foundation/SafeMemory.h"

namespace {

enum SecondPage { MAPPED, NO_ACCESS, UNMAPPED };

// Two pages: the first readable and filled, the second as asked.
struct TwoPages {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* area = nullptr;
  SecondPage second;

  explicit TwoPages(SecondPage kind) : second(kind) {
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    area = static_cast<char*>(mapped);
    for (size_t i = 0; i < 2 * page; i++) area[i] = static_cast<char>(i * 7);
    if (kind == NO_ACCESS) mprotect(area + page, page, PROT_NONE);
    if (kind == UNMAPPED) munmap(area + page, page);
  }
  ~TwoPages() {
    if (area != nullptr) munmap(area, second == UNMAPPED ? page : 2 * page);
  }
};

TEST(SafeMemoryTest, ReadsWhatIsReadableAndFailsOnTheRest) {
  ASSERT_TRUE(SafeMemory::available());
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    SecondPage second;
    size_t from;  // offset in the two pages
    bool readable;
  } cases[] = {
      {"a word", MAPPED, 64, true},
      {"across the pages", MAPPED, page - 4, true},
      {"a page without access", NO_ACCESS, page + 8, false},
      {"an unmapped page", UNMAPPED, page + 8, false},
      {"a range running into an unmapped page", UNMAPPED, page - 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoPages pages(c.second);
    ASSERT_NE(pages.area, nullptr);
    unsigned char copy[8];
    memset(copy, 0xee, sizeof(copy));
    EXPECT_EQ(SafeMemory::read(pages.area + c.from, copy, sizeof(copy)), c.readable);
    if (c.readable) {
      EXPECT_EQ(memcmp(copy, pages.area + c.from, sizeof(copy)), 0);
    }
  }
  unsigned char copy[8];
  EXPECT_FALSE(SafeMemory::read(nullptr, copy, sizeof(copy)));
}

TEST(SafeMemoryTest, TwoRangesAreReadTogetherOrNotAtAll) {
  TwoPages readable(MAPPED);
  ASSERT_NE(readable.area, nullptr);
  uint64_t first = 0, other = 0;
  ASSERT_TRUE(SafeMemory::read(readable.area + 8, &first, readable.area + readable.page + 16, &other, 8));
  EXPECT_EQ(memcmp(&first, readable.area + 8, 8), 0);
  EXPECT_EQ(memcmp(&other, readable.area + readable.page + 16, 8), 0);
  TwoPages closed(NO_ACCESS);
  ASSERT_NE(closed.area, nullptr);
  char* noAccess = closed.area + closed.page + 16;
  EXPECT_FALSE(SafeMemory::read(closed.area + 8, &first, noAccess, &other, 8));
  EXPECT_FALSE(SafeMemory::read(noAccess, &other, closed.area + 8, &first, 8));
}

}  // namespace

// Out of memory while the database is built: whatever the constructor had
// made is released before the failure propagates. The test binary's
// operator new can be told to fail at its n-th call and counts what is
// still allocated of what it handed out meanwhile.
#include <cstdlib>
#include <new>

#include "DBTestSupport.h"

namespace {

// Armed when >= 0: the number of allocations still allowed.
long ourAllowedAllocations = -1;
long ourLiveAllocations = 0;

void* allocate(std::size_t size) {
  if (ourAllowedAllocations == 0) throw std::bad_alloc();
  if (ourAllowedAllocations > 0) {
    ourAllowedAllocations--;
    ourLiveAllocations++;
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void release(void* p) {
  if (p == nullptr) return;
  if (ourAllowedAllocations >= 0) ourLiveAllocations--;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The nothrow forms too, so that every allocation of the binary pairs with
// these deletes (the transfer's writer thread is made with nothrow new).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace kpxtest {
namespace {

TEST(DBOutOfMemory, ConstructorReleasesWhatItBuilt) {
#if defined(__SANITIZE_THREAD__)
  // One thread building the database hundreds of times: nothing for the
  // thread sanitizer to see, and minutes under it on a busy machine.
  GTEST_SKIP() << "single-threaded; runs in the plain and address-sanitizer suites";
#endif
  Logger::message("-- log started before counting --");
  int failures = 0;
  for (long allowed = 0;; allowed++) {
    ourLiveAllocations = 0;
    ourAllowedAllocations = allowed;
    bool built = false;
    try {
      DB db(3600);
      built = true;
      ourAllowedAllocations = -1;
    } catch (const std::bad_alloc&) {
      ourAllowedAllocations = -1;
      failures++;
      EXPECT_EQ(ourLiveAllocations, 0) << "after " << allowed << " allocations";
    }
    if (built) break;
    ASSERT_LT(allowed, 10000);
  }
  // Every table, and the thread-frame index, was a point of failure.
  EXPECT_GT(failures, 20);
}

}  // namespace
}  // namespace kpxtest

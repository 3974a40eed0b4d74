#include "foundation/ParallelParts.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "foundation/Guard.h"

namespace {

// The caller and the spill file's writer keep a core each; more than three
// helpers gain little, as the memory's bandwidth runs out.
const int MAX_HELPERS = 3;
const int CORES_KEPT = 2;
// How long a helper looks for the next job before it sleeps.
const long SPIN_NS = 200000;

// gen (32 bits) | parts (16) | next part to take (16).
std::atomic<uint64_t> ourClaim{0};
std::atomic<int> ourRemaining{0};
std::atomic<int> ourSleepers{0};
std::atomic<bool> ourBusy{false};
void (*ourPart)(void*, int) = nullptr;
void* ourContext = nullptr;
pthread_mutex_t ourMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ourJobCame = PTHREAD_COND_INITIALIZER;
pthread_mutex_t ourStartMutex = PTHREAD_MUTEX_INITIALIZER;
bool ourStarted = false;
std::atomic<int> ourHelpers{0};

bool jobOpen(uint64_t claim) { return (claim & 0xffff) < ((claim >> 16) & 0xffff); }

// Takes the next part of the open job and runs it; false when none is left.
bool runOnePart() {
  uint64_t claim = ourClaim.load(std::memory_order_acquire);
  while (jobOpen(claim)) {
    if (ourClaim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // The job cannot change before this part is counted done.
      ourPart(ourContext, static_cast<int>(claim & 0xffff));
      ourRemaining.fetch_sub(1, std::memory_order_acq_rel);
      return true;
    }
  }
  return false;
}

long nowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

void helperLoop() {
  for (;;) {
    long idleSince = nowNs();
    for (unsigned spins = 1;; spins++) {
      if (runOnePart()) {
        while (runOnePart()) {
        }
        idleSince = nowNs();
        continue;
      }
      __builtin_ia32_pause();
      if (spins % 256 == 0 && nowNs() - idleSince > SPIN_NS) break;
    }
    pthread_mutex_lock(&ourMutex);
    ourSleepers.fetch_add(1);
    while (!jobOpen(ourClaim.load())) pthread_cond_wait(&ourJobCame, &ourMutex);
    ourSleepers.fetch_sub(1);
    pthread_mutex_unlock(&ourMutex);
  }
}

void* helperMain(void*) {
  guardCallback("ParallelParts", __LINE__, [] { helperLoop(); });
  return nullptr;
}

int usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return 1;
}

}  // namespace

void ParallelParts::start(int helpers) {
  pthread_mutex_lock(&ourStartMutex);
  if (!ourStarted) {
    ourStarted = true;
    int wanted = helpers >= 0 ? helpers : usableCores() - CORES_KEPT;
    if (wanted > MAX_HELPERS) wanted = MAX_HELPERS;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int started = 0;
    for (int i = 0; i < wanted; i++) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, helperMain, nullptr) != 0) break;
      pthread_detach(thread);
      started++;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ourHelpers.store(started, std::memory_order_release);
  }
  pthread_mutex_unlock(&ourStartMutex);
}

int ParallelParts::width() {
  start();
  return ourHelpers.load(std::memory_order_acquire) + 1;
}

void ParallelParts::run(int parts, void (*part)(void*, int), void* context) {
  if (parts > MAX_PARTS) parts = MAX_PARTS;
  // A second caller at the same time, which the global lock should rule
  // out, does its parts alone rather than overwrite the open job.
  if (parts <= 1 || width() == 1 || ourBusy.exchange(true, std::memory_order_acquire)) {
    for (int p = 0; p < parts; p++) part(context, p);
    return;
  }
  ourPart = part;
  ourContext = context;
  ourRemaining.store(parts, std::memory_order_relaxed);
  uint64_t gen = (ourClaim.load(std::memory_order_relaxed) >> 32) + 1;
  ourClaim.store(gen << 32 | static_cast<uint64_t>(parts) << 16);
  if (ourSleepers.load() > 0) {
    pthread_mutex_lock(&ourMutex);
    pthread_cond_broadcast(&ourJobCame);
    pthread_mutex_unlock(&ourMutex);
  }
  while (runOnePart()) {
  }
  // A helper may be off its core in the middle of a part.
  for (unsigned spins = 1; ourRemaining.load(std::memory_order_acquire) != 0; spins++) {
    if (spins % 1024 == 0) {
      sched_yield();
    } else {
      __builtin_ia32_pause();
    }
  }
  ourBusy.store(false, std::memory_order_release);
}

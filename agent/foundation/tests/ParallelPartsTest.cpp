// Jobs shared between the caller and the helper threads: every part of
// every job runs exactly once, and the caller sees what the parts wrote
// once run returns, also when helpers went to sleep between jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "foundation/ParallelParts.h"

namespace {

struct Job {
  std::vector<long>* cells;
  int parts;
  int round;
};

// Each part adds its own mark to its own stripe of the cells.
void markStripe(void* context, int p) {
  Job& job = *static_cast<Job*>(context);
  std::vector<long>& cells = *job.cells;
  for (size_t i = static_cast<size_t>(p); i < cells.size(); i += static_cast<size_t>(job.parts)) {
    cells[i] += job.round * 100 + p + 1;
  }
}

}  // namespace

TEST(ParallelParts, EveryPartOfEveryJobRunsOnceAndIsSeenByTheCaller) {
  // Helpers even where the machine has too few cores to spare them.
  ParallelParts::start(3);
  ASSERT_GE(ParallelParts::width(), 2);
  std::vector<long> cells(1000);
  std::vector<long> expected(cells.size());
  for (int round = 0; round < 3000; round++) {
    const int parts = 1 + round % ParallelParts::MAX_PARTS;
    Job job = {&cells, parts, round};
    ParallelParts::run(parts, markStripe, &job);
    for (size_t i = 0; i < expected.size(); i++) expected[i] += round * 100 + static_cast<int>(i % parts) + 1;
    if (cells != expected) {
      FAIL() << "round " << round << " with " << parts << " parts";
    }
    // Now and then the helpers stop looking and sleep: the next job must
    // wake them or go on without them.
    if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(ParallelParts, MorePartsThanTheMostAreCutToIt) {
  ParallelParts::start(1);
  std::vector<long> cells(64);
  Job job = {&cells, ParallelParts::MAX_PARTS, 0};
  ParallelParts::run(ParallelParts::MAX_PARTS + 5, markStripe, &job);
  for (size_t i = 0; i < cells.size(); i++) EXPECT_EQ(cells[i], static_cast<long>(i % ParallelParts::MAX_PARTS) + 1);
}

TEST(ParallelParts, CallersAtTheSameTimeEachGetTheirOwnJobDone) {
  ParallelParts::start(3);
  std::vector<std::thread> callers;
  std::vector<int> wrongRounds(4, -1);
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([t, &wrongRounds] {
      std::vector<long> cells(256);
      std::vector<long> expected(cells.size());
      for (int round = 0; round < 500 && wrongRounds[t] == -1; round++) {
        const int parts = 2 + (round + t) % (ParallelParts::MAX_PARTS - 1);
        Job job = {&cells, parts, round};
        ParallelParts::run(parts, markStripe, &job);
        for (size_t i = 0; i < expected.size(); i++) expected[i] += round * 100 + static_cast<int>(i % parts) + 1;
        if (cells != expected) wrongRounds[t] = round;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(wrongRounds[t], -1) << "caller " << t;
}

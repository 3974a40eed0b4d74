// Progress messages on the socket and the helper that spreads a phase of
// items over a range of percentages.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "memory/ProgressHelper.h"

namespace kpxtest {
namespace {

// Records the percentages a helper reports, through a Progress without socket.
struct Recorder {
  Progress progress;
  std::vector<int> reported;
  ProgressHelper helper{&progress};
  void tick(int times, std::vector<int>* seen) {
    for (int i = 0; i < times; i++) {
      int before = progress.last;
      helper.tick();
      if (progress.last != before) seen->push_back(progress.last);
    }
  }
};

TEST(ProgressTest, AMessageCarriesThePercentageInItsLastFourBytes) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Progress progress(pair[0], 0);
  progress.updateProgressImpl(42);
  unsigned char bytes[16];
  ASSERT_EQ(read(pair[1], bytes, 16), 16);
  const unsigned char expected[16] = {0, 0, 0, 0, 0x07, 0x5B, 0xCD, 0x15, 0, 1, 0x88, 0xF8, 0, 0, 0, 0x2A};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 16), std::vector<unsigned char>(expected, expected + 16));
  close(pair[0]);
  close(pair[1]);
  Progress none;
  none.updateProgressImpl(42);
  EXPECT_AGENT_FAILURE(none.updateProgressImpl(100), "assertion failed");
  EXPECT_AGENT_FAILURE(none.updateProgressImpl(0), "assertion failed");
}

TEST(ProgressTest, HelperReportsTheStartThenAPointPerStepOfItems) {
  Recorder r;
  r.progress.last = 3;
  r.helper.start(25, 37, 120);
  EXPECT_EQ(r.progress.last, 25);
  std::vector<int> seen;
  r.tick(9, &seen);
  EXPECT_TRUE(seen.empty());
  r.tick(1, &seen);
  EXPECT_EQ(seen, std::vector<int>{26});
  r.tick(10, &seen);
  EXPECT_EQ(seen, (std::vector<int>{26, 27}));
  r.tick(100, &seen);
  EXPECT_EQ(seen.back(), 37);
  EXPECT_EQ(seen.size(), 12u);
  r.tick(5, &seen);
  EXPECT_EQ(seen.size(), 12u) << "ticks beyond the total report nothing";
}

TEST(ProgressTest, APhaseWithFewerItemsThanPointsStillCompletes) {
  struct Case {
    int from, to;
    long total;
    int last;
  };
  for (Case c : {Case{25, 37, 11, 37}, Case{37, 50, 1, 50}, Case{52, 95, 42, 95}, Case{10, 20, 0, 10}}) {
    Recorder r;
    r.helper.start(c.from, c.to, c.total);
    std::vector<int> seen;
    r.tick(static_cast<int>(c.total), &seen);
    EXPECT_EQ(r.progress.last, c.last) << c.from << "-" << c.to << " over " << c.total;
  }
}

TEST(ProgressTest, APercentageAtOrBelowTheLastIsNotReportedAgain) {
  Progress progress;
  reportProgress(&progress, 20);
  reportProgress(&progress, 20);
  reportProgress(&progress, 10);
  EXPECT_EQ(progress.last, 20);
}

}  // namespace
}  // namespace kpxtest

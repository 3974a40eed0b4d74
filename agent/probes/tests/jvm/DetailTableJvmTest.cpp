// A detail table used as most probes would: each detail row started inside
// its master's method and linked to the master row at once, while that row
// is still open, from four pool threads. The rows stay exact, and the log
// warns of the open master rows once for the pair of tables and then gives
// the count of dependent rows so linked, once, at the exit snapshot or else
// at the program's end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "agent/probes/tests/jvm/EventRows.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const char* const WARNING =
    "warning: incorrect probe behavior: master table row had not been closed when dependent row's FK was set:";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// Orders: start (2), end (2), order. Picks: start (2), end (2), the order's
// event id, item "o<order>-<i>". Every pick names its own order's row.
void expectEveryRowLinked(const std::string& snapshots, int orders, int picks, const std::string& log) {
  EventRows orderRows = readEventRows(snapshots, "Orders");
  EventRows pickRows = readEventRows(snapshots, "Picks");
  ASSERT_EQ(orderRows.fault, "") << log;
  ASSERT_EQ(pickRows.fault, "") << log;
  EXPECT_EQ(orderRows.rows.size(), static_cast<size_t>(orders));
  EXPECT_EQ(pickRows.rows.size(), static_cast<size_t>(picks));
  std::map<int64_t, const EventRow*> orderOf;
  for (size_t i = 0; i < orderRows.rows.size(); i++) orderOf[orderRows.eventIds[i]] = &orderRows.rows[i];
  std::string firstWrong, firstEndedEarly;
  for (const EventRow& row : pickRows.rows) {
    std::string item = pickRows.text(row, 5);
    auto order = orderOf.find(row.at(4));
    bool right = order != orderOf.end() && item.rfind("o" + std::to_string(order->second->at(4)) + "-", 0) == 0;
    if (!right && firstWrong.empty()) firstWrong = item + " -> " + std::to_string(row.at(4));
    // The order's row keeps its own end, after its picks ended, not the
    // first pick's start that stood in while it was open.
    if (right && EventRows::longAt(*order->second, 2) < EventRows::longAt(row, 2) && firstEndedEarly.empty()) {
      firstEndedEarly = item;
    }
  }
  EXPECT_EQ(firstWrong, "");
  EXPECT_EQ(firstEndedEarly, "");
}

TEST(DetailTableJvmTest, DetailRowsLinkedInsideTheMasterMethodAreWarnedOfOnceAndCounted) {
  struct Case {
    const char* name;
    bool snapshot;
  } cases[] = {{"counted at the exit snapshot", true}, {"counted at the program's end", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string probe = std::string("probeclasspath=") + KPX_USER_PROBES + ",probe_on=probes.PickProbe";
    JvmRun run = snapshotRun("app.Warehouse", {"700"}, probe);
    // Without the exit snapshot the count comes at the program's end.
    if (!c.snapshot) run.agentOptions = probe;
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(result.out, counts,
                                 std::regex("orders: (\\d+), picks: (\\d+), orders with picks: (\\d+)\n")))
        << result.out;

    const std::string& log = result.log;
    EXPECT_THAT(log, testing::HasSubstr("Registered: probes.PickProbe"));
    EXPECT_EQ(occurrences(log, WARNING), 2u) << log;
    EXPECT_EQ(occurrences(log, std::string(WARNING) + "\n  uptime(ms): "), 1u) << log;
    EXPECT_EQ(occurrences(log, "\n  dependent: Picks; eventId="), 1u) << log;
    // Every pick linked to its order while the order's row was open.
    EXPECT_EQ(occurrences(log, std::string(WARNING) + " " + counts[2].str() +
                                   " dependent rows so far; master: Orders; dependent: Picks\n"),
              1u)
        << log;
    if (c.snapshot) {
      EXPECT_LT(log.find(" dependent rows so far;"), log.find("Snapshot captured: ")) << log;
      expectEveryRowLinked(snapshotsOf(run.scratch), std::stoi(counts[1]), std::stoi(counts[2]), log);
    }
  }
}

}  // namespace
}  // namespace kpxtest

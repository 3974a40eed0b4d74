// The stand-in call record; see StandIns.h.
#include "startup/StandIns.h"

#include <atomic>
#include <cstring>

#include "foundation/Logger.h"
#include "startup/Options.h"

namespace {

// Names are string literals; a slot is claimed by the first caller of a name.
const int MAX_STAND_INS = 64;
std::atomic<const char*> ourNames[MAX_STAND_INS];
std::atomic<int> ourCounts[MAX_STAND_INS];

int slotOf(const char* name, bool claim) {
  for (int i = 0; i < MAX_STAND_INS; i++) {
    const char* current = ourNames[i].load();
    if (current == nullptr) {
      if (!claim) return -1;
      const char* expected = nullptr;
      if (ourNames[i].compare_exchange_strong(expected, name)) return i;
      current = expected;
    }
    if (std::strcmp(current, name) == 0) return i;
  }
  return -1;
}

}  // namespace

void noteStandInCall(const char* name) {
  int slot = slotOf(name, true);
  if (slot < 0) return;
  if (ourCounts[slot].fetch_add(1) == 0 && ourOptions.isDebug("standins")) {
    Logger::message(XStringImpl<char>("stand-in reached: ") + name);
  }
}

int standInCallCount(const char* name) {
  int slot = slotOf(name, false);
  return slot < 0 ? 0 : ourCounts[slot].load();
}

#include "db/DBRecords.h"

TelemetryRecord::TelemetryRecord() : stamp(0), hasThreadStates(false) { reset(); }

void TelemetryRecord::reset() {
  values.clear();
  for (int i = 0; i < 12; i++) values.push(0);
  threadStates.clear();
  hasThreadStates = false;
}

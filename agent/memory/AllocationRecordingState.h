// Allocation recording state that clearing and the table transfer reset or
// report.
#pragma once

#include <atomic>

// Uptime ns of the current recording's start (0: never started) and stop
// (0: running).
extern long ourAllocationRecordingStartNs;
extern long ourAllocationRecordingStopNs;
extern long ourLastAllocationRecordingMode;
// Set while the start-up options start the profiling in the VM init event,
// on the main thread, before the program's own threads exist.
extern std::atomic<bool> ourProfilingStartsAtVmInit;

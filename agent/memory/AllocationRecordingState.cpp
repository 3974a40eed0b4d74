#include "memory/AllocationRecordingState.h"

long ourAllocationRecordingStartNs = 0;
long ourAllocationRecordingStopNs = 0;
long ourLastAllocationRecordingMode = 0;
std::atomic<bool> ourProfilingStartsAtVmInit{false};

// Discarding what was recorded for one kind of profiling (CPU, allocation,
// telemetry charts, monitors), so that the front end starts that kind
// afresh, and recording captured snapshot files. The clearing operations run
// under ourLock held by the caller; addSnapshotInfo takes it itself.
#pragma once

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

void clearCpuDataImpl(const LockHolder& lock);
void clearAllocationDataImpl(const LockHolder& lock);
void clearChartsDataImpl(const LockHolder& lock);
void clearMonitorDataImpl(const LockHolder& lock);

// A row of the "snapshot" table for the file and its capture flags.
void addSnapshotInfo(const XStringImpl<char>& path, long captureFlags);

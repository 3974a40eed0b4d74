// Which objects "alloceach=N" records: every Nth object of each allocated
// class, counted over all threads, so that each class gets its Nth whatever
// the shape of the loops that make it. One counter per class, keyed by the
// class's "<<init>>" pseudo method; lock-free on the allocation path.
#pragma once

namespace RecordEachCountdown {

// True when this object of the class is to be recorded: its first object
// and every Nth after it since the last reset. recordEach is at least 1.
bool take(int classAllocMethod, int recordEach);

// Every class counts from its first object again (a start or clearing of
// the allocation data).
void reset();

}  // namespace RecordEachCountdown

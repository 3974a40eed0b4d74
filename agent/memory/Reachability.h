// Which objects of a memory snapshot the patch pass's walk from the roots
// (the JVMTI roots and the hidden holders) reaches, and the snapshot file
// without the records of the others. The heap walks that write the records
// also meet objects that walk never fills in: those that only the JVM's
// own tables hold (archived and interned Strings), what died since the
// capture's collection, the free space the JVM lays objects over. Left in
// the file, they would hold null where the JVM has values (a String
// without its characters); their dump ids stay unused. Class dumps and
// roots always stay. Asking for a collection instead, with the program's
// threads suspended, would wait for ever for one suspended inside a JNI
// critical region.
#pragma once

#include "foundation/XString.h"

// Before the patch pass: no object reached yet.
void beginReachability();
// In the patch pass, on the VM thread: the walk met the object.
void noteReached(int id);
// After the patch pass, with the file closed: the records of the objects
// it did not meet go, from the heap dump segment at `segmentStart` (the
// first segment's body) on; later records move up and the file is cut
// to its new end. Logs how many went. Empty, or the failure's text.
XStringImpl<char> leaveOutUnreachedRecords(const XStringImpl<char>& path, long segmentStart);
// Drops the marks, also after a failure.
void releaseReachability();

// Stand-in of the object registry.
#include "memory/ObjectEnumerator.h"

#include "startup/StandIns.h"

ObjectEnumerator* ourObjectEnumerator = nullptr;

ObjectEnumerator::ObjectEnumerator(const XStringImpl<char>& name) : lockName(name) {}

void ObjectEnumerator::onObjectFree(int) { noteStandInCall("ObjectEnumerator::onObjectFree"); }

void ObjectEnumerator::clearAllocators() { noteStandInCall("ObjectEnumerator::clearAllocators"); }

// Nothing to record until snapshots keep persistent ids.
void ObjectEnumerator::setObjectID(jobject, int) {}

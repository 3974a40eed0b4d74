// The probe registry and the top-probe records are changed by natives on
// Java threads while class-load hooks read them under the global lock, so
// every change takes ourLock as well (it is recursive: a hook that already
// holds it may call in).
#pragma once

#include "foundation/LockHolder.h"

#define PROBES_STRINGIFY2(x) #x
#define PROBES_STRINGIFY(x) PROBES_STRINGIFY2(x)
// The lock location text "<file>:<line>" of the current line.
#define PROBES_LOCK_PLACE(file) file ":" PROBES_STRINGIFY(__LINE__)

// The runtime archive on disk: the agent's Java half is carried in the
// library and must be a file for the boot class path. It is written as
// "kpx201911131815.jar" into a directory only the user can write (the
// temporary directory when the user owns it and no one else may write
// there, else a per-user subdirectory of it), under a temporary name and
// renamed into place, and an identical file from an earlier start is
// reused. Agents on one machine serialise on a machine-wide mutex.
#pragma once

#include "foundation/XString.h"

// The path for the boot class path, or empty after "Cannot start: ...".
XStringImpl<char> writeCallbackJar();

// The work of writeCallbackJar for a given temporary directory (empty:
// /tmp) and archive, without the mutex.
XStringImpl<char> provideArchiveFile(const XStringImpl<char>& tmpDir, const unsigned char* bytes, long size,
                                     bool skipVerification);

// The directory the archive goes to: tmpDir itself or its per-user
// subdirectory (created 0700 when missing); empty when neither is safe.
XStringImpl<char> privateArchiveDirectory(const XStringImpl<char>& tmpDir);

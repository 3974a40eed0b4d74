// The JVM's entries into the agent and the one load sequence both entries
// run: identify the JVM, apply the options, create the object registry and
// the database, wire JVMTI, install the runtime archive, prepare probes and,
// when attaching, do at once what VM start and VM init do at start-up.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

// The load sequence's code: 0 success (or already loaded), else the
// process exit status at start-up and the attach result.
int agentLoadImpl(JavaVM* vm, const XStringImpl<char>& fullOptions);

// A failure caught inside the load sequence.
const int LOAD_FAILED_UNEXPECTEDLY = 24;

void printUnsupportedOldJavaVersionMessage();
void printUnsupportedFutureJavaVersionMessage(const XStringImpl<char>& version);

// Disposes every JVMTI environment that exists, in the fixed order, and
// clears its global.
void disposeAllEnvironments();

// After a failed attach, whose library the JVM may keep loaded: the options,
// the capability and status words, the probe class path and the log
// settings back to those of a library just loaded.
void forgetFailedAttach();

// The lines of the property dump, sorted, without the frame lines.
void dumpSystemProperties();

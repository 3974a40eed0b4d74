// The agent-wide capability and status words and the JVM identification
// flags. The load sequence sets the JVM facts, the start-up options clear
// capabilities and switch status bits, and the Java side reads both words.
#pragma once

#include <cstdio>

// Capability bits.
const long CAPABILITY_TRACING = 0x40;
const long CAPABILITY_ALLOCATION = 0x100;
const long CAPABILITY_ATTACH_MODE = 0x400;
const long CAPABILITY_HEAP_SAMPLING = 0x40000;
const long CAPABILITY_ASYNC_SAMPLING = 0x80000;

// Status bits that the start-up options change.
const long STATUS_STACK_TELEMETRY = 0x200;
const long STATUS_EXCEPTION_TELEMETRY = 0x400;
const long STATUS_TRACING_REQUESTED = 0x8000;
const long STATUS_DEADLOCK_DETECTION = 0x10000;

const long INITIAL_CAPABILITIES = 0x140;
const long INITIAL_STATUS = 0x10600;

extern long ourCapabilities;
extern long ourStatus;

extern bool ourIsIbm;
extern bool ourIsOpenJ9;
extern bool ourIsJava9orNewer;
extern bool ourIsJava12orNewer;

// Capability bits set by the JVMTI wiring.
const long CAPABILITY_NO_EXCEPTION_EVENTS = 0x4000;
const long CAPABILITY_NO_SUSPEND = 0x8000;
const long CAPABILITY_EXCEPTIONS_OFF_ON_IBM = 0x10000;
const long CAPABILITY_EXCEPTIONS_OFF_BY_OPTION = 0x20000;
// The JVM supports virtual threads and gave the agent their events.
const long CAPABILITY_VIRTUAL_THREADS = 0x100000;

// Where start-up messages meant for the user are echoed: standard output
// when the JVM starts with the agent, standard error during an attach, as
// the running program's standard output carries its own data.
inline FILE* startupMessageStream() { return (ourCapabilities & CAPABILITY_ATTACH_MODE) != 0 ? stderr : stdout; }

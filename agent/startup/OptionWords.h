// The words of the option language: the items of older option lines with
// what becomes of them, and the words of the present language with the kind
// of setting each makes, in the order in which an item is tried against
// them. The parse (Options.cpp) acts on the kinds; the README's list of
// options is checked against these tables.
#pragma once

#include "foundation/XString.h"

// A word of the option language: an item taken whole ("tracing",
// "onexit=snapshot") or a key that a value follows ("port="; "_" begins the
// internal options).
struct OptionWord {
  const char* text;
  bool whole;
  bool matches(const XStringImpl<char>& item) const;
};

// The words the parser takes, the outdated ones (dropped or rewritten with a
// warning) first, each group in the order in which an item is tried.
int optionWordCount();
const OptionWord& optionWord(int index);
// The index of the word that recognises the item; -1 for an unknown item.
int recogniseOption(const XStringImpl<char>& item);

// What becomes of an outdated item: dropped with its warning, or rewritten:
// builtinprobes=none, probe= and noprobe= into their probe_ forms.
enum class OutdatedAction { DROP, DISABLE_BUILT_IN_PROBES, PROBE, NOPROBE };

// An item of older option lines; kind ("deprecated", "obsolete") and ending
// make the warning of a dropped one.
struct OutdatedItem {
  OptionWord word;
  OutdatedAction action;
  const char* kind;
  const char* ending;
};

// The setting an item of the present language makes; several words may
// make the same one.
enum class OptionKind {
  HELP,
  TRACING,
  CALL_COUNTING,
  ALLOC_SAMPLED,
  ALLOC_OBJECT_COUNTING,
  DISABLE_ALLOC,
  NOPERCLASSGC,
  DISABLE_TRACING,
  DISABLE_NATIVES,
  DISABLE_HEAP_SAMPLING,
  DEADLOCKS_OFF,
  DEADLOCKS_ON,
  PROBE_CLASS_PATH,
  PROBE_BOOT_CLASS_PATH,
  PROBE_DISABLE,
  PROBE_AUTO,
  PROBE_OFF,
  PROBE_ON,
  PROBE_TABLE_LENGTH_LIMIT,
  DEAD_THREAD_LIMIT,
  EXCEPTIONS_DISABLE,
  EXCEPTIONS_OFF,
  EXCEPTIONS_ON,
  DISABLE_STACK_TELEMETRY,
  DISABLE_OOME_DUMPER,
  PERIODIC_MEM,
  PERIODIC_HPROF,
  PERIODIC_PERF,
  DISABLE_ALL,
  MONITORS,
  SAMPLING,
  ASYNC_SAMPLING_CPU,
  ASYNC_SAMPLING_PERIODIC,
  DISABLE_ASYNC_SAMPLING,
  ALLOC_EACH,
  ALLOC_SIZE_LIMIT,
  PORT,
  LISTEN,
  SKIP_ADVANCED_PORT_CHECK,
  LOG_SETTING,
  SNAPSHOT_NAME_FORMAT,
  DEBUG,
  INTERNAL,
  WITH_DEBUGGER,
  NO_DELAY,
  DELAY,
  TELEMETRY_LIMIT,
  TELEMETRY_POINT_LIMIT,
  ON_EXIT_MEMORY,
  ON_EXIT_SNAPSHOT,
  USED_MEM,
  USED_MEM_HPROF,
  DIR,
  TMP_DIR,
  SAMPLING_SETTINGS_PATH,
  TRACING_SETTINGS_PATH,
  TRIGGERS,
  PROFILER_DIR,
  IDE_PORT,
  TELEMETRY_PERIOD,
};

// A word of the present language and its setting.
struct OptionEntry {
  OptionWord word;
  OptionKind kind;
};

// The first outdated item, or option entry, that the item matches; null
// when none does.
const OutdatedItem* findOutdatedItem(const XStringImpl<char>& item);
const OptionEntry* findOptionEntry(const XStringImpl<char>& item);

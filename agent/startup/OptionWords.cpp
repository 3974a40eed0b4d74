#include "startup/OptionWords.h"

#include <cstring>

#include "foundation/Logger.h"

namespace {

const OutdatedItem OUTDATED_ITEMS[] = {
    {{"builtinprobes=all", true},
     OutdatedAction::DROP,
     "deprecated",
     " ignored; it corresponds to the default behavior"},
    {{"filters=", false}, OutdatedAction::DROP, "deprecated", " ignored; configure CPU tracing settings instead"},
    {{"samplingperiod=", false},
     OutdatedAction::DROP,
     "deprecated",
     " ignored; configure CPU sampling settings instead"},
    {{"samplingdelta=", false},
     OutdatedAction::DROP,
     "deprecated",
     " ignored; configure CPU sampling settings instead"},
    {{"walltimespec=", false},
     OutdatedAction::DROP,
     "deprecated",
     " ignored; configure CPU sampling/tracing settings instead"},
    {{"noj2ee", true}, OutdatedAction::DROP, "deprecated", " ignored; configure CPU sampling/tracing settings instead"},
    {{"disablej2ee", true},
     OutdatedAction::DROP,
     "deprecated",
     " ignored; use probe_off=* or probe_disable=* options instead"},
    {{"profileruipath", false},
     OutdatedAction::DROP,
     "obsolete",
     " ignored; profiler UI won't launch; to fix this issue, install the newest IDE plugin"},
    {{"onlylocal", true}, OutdatedAction::DROP, "obsolete", " ignored; see description of \"listen\" for alternative"},
    {{"builtinprobes=none", true}, OutdatedAction::DISABLE_BUILT_IN_PROBES, nullptr, nullptr},
    {{"probe=", false}, OutdatedAction::PROBE, nullptr, nullptr},
    {{"noprobe=", false}, OutdatedAction::NOPROBE, nullptr, nullptr},
};
const int OUTDATED_ITEM_COUNT = sizeof(OUTDATED_ITEMS) / sizeof(OUTDATED_ITEMS[0]);

// In the order in which an item is tried against them: "delay=-1" before
// "delay=", and "help" first, since it ends the parse.
const OptionEntry OPTION_ENTRIES[] = {
    {{"help", true}, OptionKind::HELP},
    {{"tracing", true}, OptionKind::TRACING},
    {{"call_counting", true}, OptionKind::CALL_COUNTING},
    {{"allocsampled", true}, OptionKind::ALLOC_SAMPLED},
    {{"alloc_object_counting", true}, OptionKind::ALLOC_OBJECT_COUNTING},
    {{"disablealloc", true}, OptionKind::DISABLE_ALLOC},
    {{"noperclassgc", true}, OptionKind::NOPERCLASSGC},
    {{"disabletracing", true}, OptionKind::DISABLE_TRACING},
    {{"disablenatives", true}, OptionKind::DISABLE_NATIVES},
    {{"disable_heap_sampling", true}, OptionKind::DISABLE_HEAP_SAMPLING},
    {{"deadlocks=off", true}, OptionKind::DEADLOCKS_OFF},
    {{"deadlocks=on", true}, OptionKind::DEADLOCKS_ON},
    {{"probeclasspath=", false}, OptionKind::PROBE_CLASS_PATH},
    {{"probebootclasspath=", false}, OptionKind::PROBE_BOOT_CLASS_PATH},
    {{"probe_disable=", false}, OptionKind::PROBE_DISABLE},
    {{"probe_auto=", false}, OptionKind::PROBE_AUTO},
    {{"probe_off=", false}, OptionKind::PROBE_OFF},
    {{"probe_on=", false}, OptionKind::PROBE_ON},
    {{"probetablelengthlimit=", false}, OptionKind::PROBE_TABLE_LENGTH_LIMIT},
    {{"deadthreadlimit=", false}, OptionKind::DEAD_THREAD_LIMIT},
    {{"exceptions=disable", true}, OptionKind::EXCEPTIONS_DISABLE},
    {{"disableexceptiontelemetry", true}, OptionKind::EXCEPTIONS_DISABLE},
    {{"exceptions=off", true}, OptionKind::EXCEPTIONS_OFF},
    {{"exceptions=on", true}, OptionKind::EXCEPTIONS_ON},
    {{"disablestacktelemetry", true}, OptionKind::DISABLE_STACK_TELEMETRY},
    {{"disableoomedumper", true}, OptionKind::DISABLE_OOME_DUMPER},
    {{"periodicmem=", false}, OptionKind::PERIODIC_MEM},
    {{"periodichprof=", false}, OptionKind::PERIODIC_HPROF},
    {{"periodicperf=", false}, OptionKind::PERIODIC_PERF},
    {{"disableall", true}, OptionKind::DISABLE_ALL},
    {{"monitors", true}, OptionKind::MONITORS},
    {{"sampling", true}, OptionKind::SAMPLING},
    {{"async_sampling_cpu", true}, OptionKind::ASYNC_SAMPLING_CPU},
    {{"async_sampling_periodic", true}, OptionKind::ASYNC_SAMPLING_PERIODIC},
    {{"disable_async_sampling", true}, OptionKind::DISABLE_ASYNC_SAMPLING},
    {{"alloceach=", false}, OptionKind::ALLOC_EACH},
    {{"allocsizelimit=", false}, OptionKind::ALLOC_SIZE_LIMIT},
    {{"port=", false}, OptionKind::PORT},
    {{"listen=", false}, OptionKind::LISTEN},
    {{"skip_advanced_port_check", true}, OptionKind::SKIP_ADVANCED_PORT_CHECK},
    {{"quiet", true}, OptionKind::LOG_SETTING},
    {{"united_log", true}, OptionKind::LOG_SETTING},
    {{"log_sys_time", true}, OptionKind::LOG_SETTING},
    {{"sessionname=", false}, OptionKind::LOG_SETTING},
    {{"log_file_size_limit=", false}, OptionKind::LOG_SETTING},
    {{"snapshot_name_format=", false}, OptionKind::SNAPSHOT_NAME_FORMAT},
    {{"debug=", false}, OptionKind::DEBUG},
    {{"_", false}, OptionKind::INTERNAL},
    {{"withdebugger", true}, OptionKind::WITH_DEBUGGER},
    {{"delay=-1", true}, OptionKind::NO_DELAY},
    {{"delay=", false}, OptionKind::DELAY},
    {{"telemetrylimit=", false}, OptionKind::TELEMETRY_LIMIT},
    {{"telemetry_point_limit=", false}, OptionKind::TELEMETRY_POINT_LIMIT},
    {{"onexit=memory", true}, OptionKind::ON_EXIT_MEMORY},
    {{"onexit=snapshot", true}, OptionKind::ON_EXIT_SNAPSHOT},
    {{"usedmem=", false}, OptionKind::USED_MEM},
    {{"usedmemhprof=", false}, OptionKind::USED_MEM_HPROF},
    {{"dir=", false}, OptionKind::DIR},
    {{"tmpdir=", false}, OptionKind::TMP_DIR},
    {{"sampling_settings_path=", false}, OptionKind::SAMPLING_SETTINGS_PATH},
    {{"tracing_settings_path=", false}, OptionKind::TRACING_SETTINGS_PATH},
    {{"triggers=", false}, OptionKind::TRIGGERS},
    {{"profiler_dir=", false}, OptionKind::PROFILER_DIR},
    {{"ideport=", false}, OptionKind::IDE_PORT},
    {{"telemetryperiod=", false}, OptionKind::TELEMETRY_PERIOD},
    {{"logdir=", false}, OptionKind::LOG_SETTING},
};
const int OPTION_ENTRY_COUNT = sizeof(OPTION_ENTRIES) / sizeof(OPTION_ENTRIES[0]);

bool isWholeItem(const XStringImpl<char>& item, const char* word) {
  return item.length == static_cast<long>(std::strlen(word)) && item == word;
}

}  // namespace

const OutdatedItem* findOutdatedItem(const XStringImpl<char>& item) {
  for (const OutdatedItem& outdated : OUTDATED_ITEMS) {
    if (outdated.word.matches(item)) return &outdated;
  }
  return nullptr;
}

const OptionEntry* findOptionEntry(const XStringImpl<char>& item) {
  for (const OptionEntry& entry : OPTION_ENTRIES) {
    if (entry.word.matches(item)) return &entry;
  }
  return nullptr;
}

bool OptionWord::matches(const XStringImpl<char>& item) const {
  return whole ? isWholeItem(item, text) : item.startsWith(text);
}

int optionWordCount() { return OUTDATED_ITEM_COUNT + OPTION_ENTRY_COUNT; }

const OptionWord& optionWord(int index) {
  if (index < 0 || index >= optionWordCount()) Logger::error("assertion failed", "Options", __LINE__);
  return index < OUTDATED_ITEM_COUNT ? OUTDATED_ITEMS[index].word : OPTION_ENTRIES[index - OUTDATED_ITEM_COUNT].word;
}

int recogniseOption(const XStringImpl<char>& item) {
  const OutdatedItem* outdated = findOutdatedItem(item);
  if (outdated != nullptr) return static_cast<int>(outdated - OUTDATED_ITEMS);
  const OptionEntry* entry = findOptionEntry(item);
  return entry == nullptr ? -1 : OUTDATED_ITEM_COUNT + static_cast<int>(entry - OPTION_ENTRIES);
}

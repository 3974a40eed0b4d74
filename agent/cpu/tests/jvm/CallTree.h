// The call tree of a performance snapshot as the tracing JVM tests read it:
// method names, a frame's path of "Class.method" names innermost first, and
// the rows of a per-thread table summed by path.
#pragma once

#include <functional>
#include <string>

#include "agent/memory/tests/SnapshotReader.h"

namespace kpxtest {

const int STRING = 0, THREAD = 1, METHOD = 2, THREAD_FRAME = 3, CPU_PROFILING = 5, FRAME = 7, ALLOC_INFO = 10,
          EXCEPTION = 14, CALL_COUNT = 17;

inline std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "" : found->second.text;
}

inline std::string methodName(SnapshotTables& t, int method) {
  auto m = t[METHOD].find(method);
  if (m == t[METHOD].end() || m->second.stamp <= 0) return "?";
  return text(t, m->second.fields[2]) + "." + text(t, m->second.fields[0]);
}

inline int parentFrame(SnapshotTables& t, int frame) { return static_cast<int>(t[FRAME][frame].fields[0]); }

inline std::string frameMethod(SnapshotTables& t, int frame) {
  return methodName(t, methodOfCodePoint(t, static_cast<int>(t[FRAME][frame].fields[1])));
}

// "Class.method|..." of the frame's path, innermost first.
inline std::string path(SnapshotTables& t, int frame) {
  std::string result;
  for (int f = frame; f > 0; f = parentFrame(t, f)) result += frameMethod(t, f) + "|";
  return result;
}

// Sums a field of the rows of a table indexed by thread frame whose path
// passes the test.
inline int64_t sumByPath(SnapshotTables& t, int table, int field, const std::function<bool(const std::string&)>& test) {
  int64_t sum = 0;
  for (auto& [index, row] : t[table]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    if (test(path(t, static_cast<int>(pair->second.fields[1])))) sum += row.fields[field];
  }
  return sum;
}

inline bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

inline bool innermostIs(const std::string& path, const std::string& method) { return startsWith(path, method + "|"); }

}  // namespace kpxtest

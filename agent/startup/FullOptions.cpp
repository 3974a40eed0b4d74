// The framed option line; see FullOptions.h.
#include "startup/FullOptions.h"

#include "foundation/OsSpecific.h"

XStringImpl<char> getFullOptions(const XStringImpl<char>& options) {
  XStringImpl<char> line = x_getenv("KPX_STARTUP_OPTIONS_PRE") + "," + options + "," +
                           x_getenv("KPX_STARTUP_OPTIONS_POST");
  int from = 0;
  int to = line.length;
  while (from < to && line.text[from] == ',') from++;
  while (to > from && line.text[to - 1] == ',') to--;
  return line.substring(from, to);
}

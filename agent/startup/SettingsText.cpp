// Settings files and their lines; see SettingsText.h.
#include "startup/SettingsText.h"

#include <cstdio>

#include "foundation/FileUtils.h"
#include "foundation/OsSpecific.h"

namespace {

// Blanks and control characters; a zero byte and bytes above 127 stay.
bool isTrimmed(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 1 && byte <= 32;
}

}  // namespace

XStringImpl<char> readConfigFromFile(const XStringImpl<char>& path, const char* fileName, const char* defaultText) {
  XStringImpl<char> name(fileName);
  XStringImpl<char> fallback(defaultText);
  XStringImpl<char> file = path.length != 0 ? path : getFilePathInAppSettings(name);
  FILE* stream = x_fopen(file, "r");
  if (stream == nullptr) return fallback;
  XStringImpl<char> content = readFile(stream);
  // A directory opens but cannot be read: as unreadable as a missing file.
  bool failed = ferror(stream) != 0;
  fclose(stream);
  return failed ? fallback : content;
}

void splitConfigFile(XVectorSafe<XStringImpl<char> >* lines, const XStringImpl<char>& text) {
  if (lines == nullptr) return;
  lines->clear();
  int start = 0;
  for (int i = 0; i <= text.length; i++) {
    if (i < text.length && text.text[i] != '\n' && text.text[i] != '\r') continue;
    int from = start;
    int to = i;
    start = i + 1;
    while (from < to && isTrimmed(text.text[from])) from++;
    while (to > from && isTrimmed(text.text[to - 1])) to--;
    if (from == to || text.text[from] == '#') continue;
    lines->push(text.substring(from, to));
  }
}

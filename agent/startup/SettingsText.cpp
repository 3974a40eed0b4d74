// Settings files and their lines; see SettingsText.h.
#include "startup/SettingsText.h"

#include <errno.h>
#include <pthread.h>

#include <cstdio>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"

namespace {

// Blanks and control characters; a zero byte and bytes above 127 stay.
bool isTrimmed(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 1 && byte <= 32;
}

// A file is read at each start of what it configures, on any thread; its
// user hears of it once.
pthread_mutex_t ourToldMutex = PTHREAD_MUTEX_INITIALIZER;

bool isNew(const XStringImpl<char>& line) {
  static XVectorSafe<XStringImpl<char> >* told = new XVectorSafe<XStringImpl<char> >();
  struct Held {
    Held() { pthread_mutex_lock(&ourToldMutex); }
    ~Held() { pthread_mutex_unlock(&ourToldMutex); }
  } held;
  for (int i = 0; i < told->length; i++) {
    if ((*told)[i] == line) return false;
  }
  told->push(line);
  return true;
}

void tellOnce(const XStringImpl<char>& line) {
  if (isNew(line)) Logger::tell(line);
}

}  // namespace

XStringImpl<char> readConfigFromFile(const XStringImpl<char>& path, const char* fileName, const char* defaultText,
                                     const char* pathOption) {
  XStringImpl<char> name(fileName);
  XStringImpl<char> fallback(defaultText);
  XStringImpl<char> file = path.length != 0 ? path : getFilePathInAppSettings(name);
  FILE* stream = x_fopen(file, "r");
  int error = stream == nullptr ? errno : 0;
  if (stream != nullptr) {
    XStringImpl<char> content = readFile(stream);
    // A directory opens but cannot be read: as unreadable as a missing file.
    if (ferror(stream) != 0) error = errno != 0 ? errno : EIO;
    fclose(stream);
    if (error == 0) return content;
  }
  if (path.length != 0) {
    tellOnce(XStringImpl<char>("Cannot read the file of ") + pathOption + " (the built-in defaults apply): " + path +
             ": " + x_strerror(error));
  }
  return fallback;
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

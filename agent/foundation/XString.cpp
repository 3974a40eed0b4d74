// Failure report and free functions of the agent's string.
#include "foundation/XString.h"

#include "foundation/Logger.h"

void xstringFail(int line) { Logger::error("assertion failed", "XString", line); }

char* x_strdup(const char* text) { return strdup(text); }

// Iterative form of the star-backtracking match: on a mismatch, retry from
// the last star one text position further on. Same answers as the recursive
// walk, without its cost on long texts with many stars.
bool wildcardMatch(const char* pattern, const char* text) {
  if (pattern == nullptr) return true;
  const char* starPattern = nullptr;
  const char* starText = nullptr;
  while (*text != 0) {
    if (*pattern == '*') {
      while (*pattern == '*') pattern++;
      if (*pattern == 0) return true;
      starPattern = pattern;
      starText = text;
    } else if (*pattern == *text) {
      pattern++;
      text++;
    } else if (starPattern != nullptr) {
      pattern = starPattern;
      text = ++starText;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == 0;
}

bool wildcardMatchXS(const XStringImpl<char>& pattern, const XStringImpl<char>& text) {
  return wildcardMatch(pattern.text, text.text);
}

XStringImpl<char> withSortedLines(XStringImpl<char> head, XVectorSafe<XStringImpl<char> >& lines) {
  if (lines.length > 1) lines.sort();
  // Appended in place: a copy of the whole text for each line would take
  // seconds on a list of every loaded class.
  const XStringImpl<char> indent("\n  ");
  for (int i = 0; i < lines.length; i++) {
    head.append(indent);
    head.append(lines[i]);
  }
  return head;
}

// The agent's one string type: a run of bytes with a length and a NUL after
// it, up to 19 characters inline, longer texts on the heap. Bytes are never
// decoded (Java texts stay modified UTF-8). Failed checks go to xstringFail.
#pragma once

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/XVector.h"

// Logs "assertion failed" at XString:<line> through Logger::error; never returns.
[[noreturn]] void xstringFail(int line);

// strdup of the C library; callers keep the copy for the life of the process.
char* x_strdup(const char* text);

// '*' matches any run of characters; every other character only itself.
// A null pattern matches every text.
bool wildcardMatch(const char* pattern, const char* text);

template <class C>
class XStringImpl {
 public:
  static const int INLINE_CAPACITY = 20;

  C* text;
  C inlineBuffer[INLINE_CAPACITY];
  int capacity;
  int length;

  XStringImpl() : text(inlineBuffer), capacity(INLINE_CAPACITY), length(0) {
    std::memset(inlineBuffer, 0, sizeof(inlineBuffer));
  }

  XStringImpl(const C* source) : XStringImpl() {
    if (source == nullptr) xstringFail(108);
    copyExact(source, textLength(source));
  }

  XStringImpl(const C* source, int count) : XStringImpl() {
    if (source == nullptr) xstringFail(115);
    // A negative count would copy from before the source.
    if (count < 0) xstringFail(79);
    copyExact(source, count);
  }

  XStringImpl(const XStringImpl& other) : XStringImpl() { copyExact(other.text, other.length); }

  explicit XStringImpl(long value) : XStringImpl() { appendLong(value); }
  explicit XStringImpl(int value) : XStringImpl() { appendLong(value); }

  ~XStringImpl() { releaseHeap(); }

  XStringImpl& operator=(const XStringImpl& other) {
    if (this == &other) return *this;
    releaseHeap();
    copyExact(other.text, other.length);
    return *this;
  }

  XStringImpl& operator=(const C* source) {
    if (source == nullptr) xstringFail(108);
    long count = textLength(source);
    if (source >= text && source < text + capacity) {
      // The text lives in our own buffer: copy it out before releasing.
      XStringImpl copy(source);
      return *this = copy;
    }
    releaseHeap();
    copyExact(source, count);
    return *this;
  }

  XStringImpl operator+(const XStringImpl& other) const { return concat(other.text, other.length); }

  XStringImpl operator+(const C* other) const {
    if (other == nullptr) xstringFail(222);
    long count = textLength(other);
    return concat(other, count);
  }

  XStringImpl substring(int from, int to) const {
    if (from < 0) xstringFail(310);
    if (to < from) xstringFail(311);
    if (to > length) xstringFail(314);
    return XStringImpl(text + from, to - from);
  }

  XStringImpl cutPostfix(const XStringImpl& suffix) const {
    if (endsWith(text, suffix.text)) return substring(0, length - suffix.length);
    return XStringImpl(*this);
  }

  void append(const XStringImpl& other) { appendChars(other.text, other.length); }

  void appendChar(C c) {
    ensureCapacity(static_cast<long>(length) + 1);
    text[length++] = c;
    text[length] = 0;
  }

  void appendLong(long value) {
    unsigned long magnitude = static_cast<unsigned long>(value);
    if (value < 0) {
      appendChar('-');
      magnitude = 0UL - magnitude;
    }
    appendMagnitude(magnitude);
  }

  void appendNanosAsMs(long nanos) {
    long ms = nanos / 1000000;
    appendLong(ms);
    appendChars("ms", 2);
  }

  void toLowerCaseMe() {
    for (int i = 0; i < length; i++) text[i] = static_cast<C>(tolower(static_cast<unsigned char>(text[i])));
  }

  int indexOf(const C* what) const {
    if (what == nullptr) xstringFail(362);
    long count = textLength(what);
    for (long p = 0; p + count <= length; p++) {
      if (std::memcmp(text + p, what, count) == 0) return static_cast<int>(p);
    }
    return -1;
  }

  // Every character of separators separates on its own; empty pieces are
  // dropped; pieces are appended after what out already holds.
  void split(const C* separators, XVectorSafe<XStringImpl<C> >& out) const {
    int start = 0;
    for (int i = 0; i < length; i++) {
      if (text[i] != 0 && std::strchr(separators, text[i]) != nullptr) {
        if (i > start) out.push(XStringImpl(text + start, i - start));
        start = i + 1;
      } else if (i == length - 1) {
        out.push(XStringImpl(text + start, length - start));
      }
    }
  }

  static XStringImpl formatLong(long value, int width, C fill) {
    if (width <= 0) xstringFail(135);
    XVector<C, 10> reversed;
    unsigned long magnitude = static_cast<unsigned long>(value);
    if (value < 0) magnitude = 0UL - magnitude;
    do {
      reversed.push(static_cast<C>('0' + magnitude % 10));
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) reversed.push('-');
    while (reversed.length < width) reversed.push(fill);
    XStringImpl result;
    result.ensureCapacity(reversed.length);
    for (int i = reversed.length - 1; i >= 0; i--) result.text[result.length++] = reversed.items[i];
    result.text[result.length] = 0;
    return result;
  }

  // An optional '-' and decimal digits; *error tells a bad text, in which case
  // the value read so far is returned. No range check: long numbers wrap.
  static long parseLongExt(const C* source, bool* error) {
    if (source == nullptr) xstringFail(823);
    if (error != nullptr) *error = false;
    bool negative = false;
    if (*source == '-') {
      negative = true;
      source++;
    }
    unsigned long value = 0;
    if (*source == 0) {
      if (error != nullptr) *error = true;
      return 0;
    }
    for (; *source != 0; source++) {
      if (*source < '0' || *source > '9') {
        if (error != nullptr) *error = true;
        break;
      }
      value = value * 10 + static_cast<unsigned long>(*source - '0');
    }
    return static_cast<long>(negative ? 0UL - value : value);
  }

  bool startsWith(const C* prefix) const {
    if (prefix == nullptr) xstringFail(415);
    return prefixMatches(text, prefix);
  }

  static bool endsWith(const C* source, const C* suffix) {
    if (source == nullptr) xstringFail(433);
    if (suffix == nullptr) xstringFail(434);
    size_t sourceLength = std::strlen(source);
    size_t suffixLength = std::strlen(suffix);
    if (suffixLength > sourceLength) return false;
    return prefixMatches(source + (sourceLength - suffixLength), suffix);
  }

  C charAt(int index) const {
    if (index < 0) xstringFail(508);
    if (index >= length) xstringFail(509);
    return text[index];
  }

  // Comparisons stop at the first NUL, like a C string comparison.
  bool operator==(const XStringImpl& other) const { return std::strcmp(text, other.text) == 0; }

  bool operator==(const C* other) const {
    if (other == nullptr) xstringFail(242);
    return std::strcmp(text, other) == 0;
  }

  bool operator!=(const C* other) const {
    if (other == nullptr) xstringFail(242);
    return std::strcmp(text, other) != 0;
  }

  static double parseDouble(const C* source) {
    if (source == nullptr) xstringFail(874);
    return atof(source);
  }

  // Copies at most maxChars characters of source into target and puts a NUL
  // after the last one copied: target must hold maxChars + 1 characters.
  static void copyToCharArray(C* target, const C* source, int maxChars) {
    if (source == nullptr) xstringFail(925);
    int i = 0;
    for (; i < maxChars && source[i] != 0; i++) target[i] = source[i];
    target[i] = 0;
  }

  // The growth rule: twice the old capacity in 32-bit arithmetic or the
  // requirement if larger; an overflow gives the largest int.
  static int nextCapacity(int oldCapacity, int required) {
    int doubled = static_cast<int>(static_cast<unsigned int>(oldCapacity) * 2U);
    if (doubled < 0) return INT_MAX;
    return doubled > required ? doubled : required;
  }

 private:
  static long textLength(const C* source) { return static_cast<long>(std::strlen(source)); }

  void releaseHeap() {
    if (text != inlineBuffer) delete[] text;
    text = inlineBuffer;
    capacity = INLINE_CAPACITY;
    length = 0;
  }

  // Fills a fresh (inline, zeroed) string with an exact capacity.
  void copyExact(const C* source, long count) {
    if (count >= INT_MAX) xstringFail(79);
    if (count + 1 > INLINE_CAPACITY) {
      text = new C[count + 1]();
      capacity = static_cast<int>(count + 1);
    } else {
      std::memset(inlineBuffer, 0, sizeof(inlineBuffer));
    }
    if (count > 0) std::memcpy(text, source, count);
    length = static_cast<int>(count);
    text[length] = 0;
  }

  // Makes room for newLength characters and the terminator.
  void ensureCapacity(long newLength) {
    // Past this the terminator no longer fits an int-sized buffer.
    if (newLength >= INT_MAX) xstringFail(79);
    int required = static_cast<int>(newLength + 1);
    if (capacity >= required) return;
    int newCapacity = nextCapacity(capacity, required);
    C* newText = new C[newCapacity]();
    if (length > 0) std::memcpy(newText, text, length);
    if (text != inlineBuffer) delete[] text;
    text = newText;
    capacity = newCapacity;
  }

  void appendChars(const C* source, long count) {
    if (source >= text && source < text + capacity) {
      // Appending a part of ourselves: the buffer may move while growing.
      long offset = source - text;
      ensureCapacity(length + count);
      source = text + offset;
    } else {
      ensureCapacity(length + count);
    }
    if (count > 0) std::memmove(text + length, source, count);
    length += static_cast<int>(count);
    text[length] = 0;
  }

  void appendMagnitude(unsigned long magnitude) {
    int start = length;
    do {
      appendChar(static_cast<C>('0' + magnitude % 10));
      magnitude /= 10;
    } while (magnitude != 0);
    for (int i = start, j = length - 1; i < j; i++, j--) {
      C c = text[i];
      text[i] = text[j];
      text[j] = c;
    }
  }

  XStringImpl concat(const C* other, long otherLength) const {
    XStringImpl result;
    long total = static_cast<long>(length) + otherLength;
    // One allocation of max(40, total + 1) by the growth rule.
    if (total + 1 > INLINE_CAPACITY) result.ensureCapacity(total);
    result.appendChars(text, length);
    result.appendChars(other, otherLength);
    return result;
  }

  // The shared prefix test of startsWith, endsWith and cutPostfix.
  static bool prefixMatches(const C* compared, const C* prefix) {
    if (compared == nullptr) xstringFail(445);
    if (prefix == nullptr) xstringFail(446);
    for (; *prefix != 0; compared++, prefix++) {
      if (*compared != *prefix) return false;
    }
    return true;
  }
};

bool wildcardMatchXS(const XStringImpl<char>& pattern, const XStringImpl<char>& text);

// Sorting of string lists (declared here, where the string type is complete).
template <>
void XVectorSafe<XStringImpl<char> >::sort();

template <>
int XVectorSafe<XStringImpl<char> >::qsortCompare(const void* a, const void* b);

// head, then the lines sorted, each on a line of its own indented by two
// blanks: the log's form of a list, which may run to thousands of names.
XStringImpl<char> withSortedLines(XStringImpl<char> head, XVectorSafe<XStringImpl<char> >& lines);

// Text equality and hashing of the string-keyed containers: texts are equal
// when their lengths are equal and their bytes agree up to the first NUL;
// the hash is the 31-hash of the bytes before the first NUL.
#pragma once

#include <cstring>

#include "foundation/XMapKeys.h"
#include "foundation/XString.h"

inline bool xstringTextEqual(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && std::strcmp(a.text, b.text) == 0;
}

inline int xstringTextHash(const XStringImpl<char>& text) { return xmap_hashCode(text.text); }

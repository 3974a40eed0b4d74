// A set of many strings: the 31-hash of a text selects a bucket (a vector
// of the member texts with that hash) held in an XMap. Owns its buckets and
// copies of the texts.
#pragma once

#include "foundation/XMap.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class XStringSet {
 public:
  XMap<int, XVectorSafe<XStringImpl<char> >*> buckets;
  int size;

  explicit XStringSet(int requestedCapacity);
  ~XStringSet();

  XStringSet(const XStringSet&) = delete;
  XStringSet& operator=(const XStringSet&) = delete;

  // True when the text was added, false when it was a member already.
  bool add(const XStringImpl<char>& text);
  bool contains(const XStringImpl<char>& text) const;
};

// Hashed string set; see XStringSet.h.
#include "foundation/XStringSet.h"

#include "foundation/XStringText.h"

namespace {

bool bucketHolds(const XVectorSafe<XStringImpl<char> >& bucket, const XStringImpl<char>& text) {
  for (int i = 0; i < bucket.length; i++) {
    if (xstringTextEqual(bucket.items[i], text)) return true;
  }
  return false;
}

}  // namespace

XStringSet::XStringSet(int requestedCapacity) : buckets(requestedCapacity), size(0) {}

XStringSet::~XStringSet() {
  for (int i = 0; i < buckets.capacity; i++) {
    if (buckets.states[i] == xhash::FULL && buckets.values[i] != nullptr) delete buckets.values[i];
  }
}

bool XStringSet::add(const XStringImpl<char>& text) {
  int hash = xstringTextHash(text);
  int slot = buckets.get_index(hash);
  if (slot >= 0 && buckets.values[slot] != nullptr) {
    XVectorSafe<XStringImpl<char> >* bucket = buckets.values[slot];
    if (bucketHolds(*bucket, text)) return false;
    bucket->push(text);
    size++;
    return true;
  }
  XVectorSafe<XStringImpl<char> >* bucket = new XVectorSafe<XStringImpl<char> >();
  bucket->push(text);
  buckets.put(hash, bucket);
  size++;
  return true;
}

bool XStringSet::contains(const XStringImpl<char>& text) const {
  int slot = buckets.get_index(xstringTextHash(text));
  if (slot < 0) return false;
  const XVectorSafe<XStringImpl<char> >* bucket = buckets.values[slot];
  if (bucket == nullptr || bucket->length == 0) return false;
  return bucketHolds(*bucket, text);
}

// A string-keyed map for a handful of entries: keys and values in two
// parallel vectors in insertion order, searched linearly, with a default
// value that answers for absent keys. Owns copies of keys and values.
#pragma once

#include "foundation/XString.h"
#include "foundation/XStringText.h"
#include "foundation/XVector.h"

template <class V>
class XStringMap {
 public:
  XVectorSafe<XStringImpl<char> > keys;
  XVectorSafe<V> values;
  V defaultValue;

  explicit XStringMap(const V& defaultValue) : defaultValue(defaultValue) {}

  XStringMap(const XStringMap&) = delete;
  XStringMap& operator=(const XStringMap&) = delete;

  ~XStringMap() = default;

  int size() const { return keys.length; }

  // The index of the key, or -1.
  int indexOf(const XStringImpl<char>& key) const {
    for (int i = 0; i < keys.length; i++) {
      if (xstringTextEqual(keys.items[i], key)) return i;
    }
    return -1;
  }

  // The value of the key, or the default value.
  const V& get(const XStringImpl<char>& key) const {
    int i = indexOf(key);
    return i >= 0 ? values[i] : defaultValue;
  }

  // A present key keeps its place; a new one goes to the end.
  void put(const XStringImpl<char>& key, const V& value) {
    int i = indexOf(key);
    if (i >= 0) {
      values.set(i, value);
      return;
    }
    keys.push(key);
    values.push(value);
  }

  // The removed value, or the default value when the key is absent.
  V remove(const XStringImpl<char>& key) {
    int i = indexOf(key);
    if (i < 0) return defaultValue;
    V value = values[i];
    keys.removeRange(i, i + 1);
    values.removeRange(i, i + 1);
    return value;
  }
};

// The method filter's stand-in; see ClassNameFilter.h.
#include "startup/ClassNameFilter.h"

ClassNameFilter::ClassNameFilter(const XStringImpl<char>& text) : text(text) {}

bool ClassNameFilter::isFilteredMethod(const XStringImpl<char>&, const XStringImpl<char>&,
                                       const XStringImpl<char>&) const {
  return false;
}

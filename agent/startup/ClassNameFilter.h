// The method filter of a settings text ("bci_filter.txt"): one method
// specification a line, "+" marking an inclusive one. A method is filtered
// out when an exclusive filter accepts it and no inclusive one does; the
// order of the lines does not matter. Read-only after construction.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

class Filter;

class ClassNameFilter {
 public:
  XVector<Filter*, 10> filters;
  // The text the filters were read from.
  XStringImpl<char> text;

  explicit ClassNameFilter(const XStringImpl<char>& text);
  ~ClassNameFilter();

  ClassNameFilter(const ClassNameFilter&) = delete;
  ClassNameFilter& operator=(const ClassNameFilter&) = delete;

  // Whether the method is filtered out (left uninstrumented).
  bool isFilteredMethod(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                        const XStringImpl<char>& signature) const;
};

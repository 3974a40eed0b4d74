// The method filter of a settings text ("bci_filter.txt"): one method
// specification a line, "+" marking an inclusive one. For now it keeps the
// text only and filters nothing; the compiled filters replace this.
#pragma once

#include "foundation/XString.h"

class ClassNameFilter {
 public:
  XStringImpl<char> text;

  explicit ClassNameFilter(const XStringImpl<char>& text);

  ClassNameFilter(const ClassNameFilter&) = delete;
  ClassNameFilter& operator=(const ClassNameFilter&) = delete;

  // Whether the method is filtered out (left uninstrumented).
  bool isFilteredMethod(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                        const XStringImpl<char>& signature) const;
};

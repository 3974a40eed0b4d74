#include "startup/ClassNameFilter.h"

#include "startup/Filter.h"
#include "startup/SettingsText.h"

ClassNameFilter::ClassNameFilter(const XStringImpl<char>& settingsText) : filters(16), text(settingsText) {
  XVectorSafe<XStringImpl<char> > lines;
  splitConfigFile(&lines, settingsText);
  Filter::createInclusiveAndExclusiveFiltersFromSpec(&lines, &filters);
}

ClassNameFilter::~ClassNameFilter() {
  for (int i = 0; i < filters.length; i++) Filter::release(filters[i]);
}

bool ClassNameFilter::isFilteredMethod(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                                       const XStringImpl<char>& signature) const {
  bool excluded = false;
  for (int i = 0; i < filters.length; i++) {
    const Filter* filter = filters.items[i];
    if (filter->kind == 3) {
      if (filter->accept(className, methodName, signature)) return false;
    } else if (!excluded && filter->accept(className, methodName, signature)) {
      excluded = true;
    }
  }
  return excluded;
}

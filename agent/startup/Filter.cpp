#include "startup/Filter.h"

#include <cstdlib>
#include <cstring>

#include "classfile/SignatureUtil.h"
#include "db/DB.h"
#include "startup/Options.h"

XVector<Filter*, 10> Filter::ourWallTimeFilters(16);
bool Filter::ourAlwaysWallTime = false;

namespace {

// "*" and "**" match everything: held as null, matched without a scan.
char* patternCopy(const XStringImpl<char>& pattern) {
  if (pattern == "*" || pattern == "**") return nullptr;
  return x_strdup(pattern.text);
}

const char* stringText(DB* db, int id) {
  if (id < 0) dbIndexFail();
  StringRecord* record = db->stringTable->store.getPtr(id, false);
  return record == nullptr || record->text == nullptr ? "" : record->text;
}

}  // namespace

bool Filter::accept(const MethodRecord* record) const {
  if (ourDB == nullptr) Logger::error("db is NULL", "Filter", 13);
  return wildcardMatch(classPattern, stringText(ourDB, record->className)) &&
         wildcardMatch(methodPattern, stringText(ourDB, record->methodName)) &&
         wildcardMatch(signaturePattern, stringText(ourDB, record->parameters));
}

void Filter::applyFilters(DB* db, MethodRecord* record) {
  if (db == nullptr) Logger::error("assertion failed: value is NULL", "Filter", 156);
  int flags = record->flags;
  if (ourAlwaysWallTime) {
    flags |= METHOD_FLAG_WALL_TIME | METHOD_FLAG_ALWAYS_WALL_TIME;
  } else {
    bool accepted = false;
    for (int i = 0; i < ourWallTimeFilters.length && !accepted; i++) {
      Filter* filter = ourWallTimeFilters[i];
      if (filter->kind != 1) Logger::error("assertion failed", "Filter", 164);
      accepted = filter->accept(record);
    }
    if (accepted) {
      flags |= METHOD_FLAG_WALL_TIME;
    } else {
      flags &= ~METHOD_FLAG_WALL_TIME;
    }
    flags &= ~METHOD_FLAG_ALWAYS_WALL_TIME;
  }
  flags &= ~(METHOD_FLAG_EXCLUDED | METHOD_FLAG_EXCLUDED_MARK);
  if (flags != record->flags) {
    record->flags = flags;
    record->stamp = db->currentStamp;
  }
}

bool Filter::accept(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                    const XStringImpl<char>& signature) const {
  return wildcardMatch(classPattern, className.text) && wildcardMatch(methodPattern, methodName.text) &&
         wildcardMatch(signaturePattern, signature.text);
}

void Filter::release(Filter* filter) {
  if (filter == nullptr) return;
  std::free(filter->classPattern);
  std::free(filter->methodPattern);
  std::free(filter->signaturePattern);
  delete filter;
}

Filter* createFilter(const XStringImpl<char>& spec, int kind) {
  XStringImpl<char> text = spec.indexOf(":") < 0 ? spec + ":*(*)" : spec;
  XStringImpl<char> className, methodName, parameters, returnType, classAnnotation, methodAnnotation;
  XStringImpl<char> error = SignatureUtil::parseMethodPattern(text, className, methodName, parameters, returnType,
                                                              classAnnotation, methodAnnotation);
  if (error.length != 0) {
    Logger::message(XStringImpl<char>("warning: invalid filter specification '") + spec + "': " + error);
    return nullptr;
  }
  if (ourOptions.isDebug("filters")) {
    XStringImpl<char> line("filter: type=");
    line.appendLong(kind);
    Logger::message(line + " " + className + " " + methodName + " " + parameters);
  }
  Filter* filter = new Filter{nullptr, nullptr, nullptr, kind};
  filter->classPattern = patternCopy(className);
  filter->methodPattern = patternCopy(methodName);
  filter->signaturePattern = patternCopy(parameters);
  return filter;
}

void Filter::reloadFilters(const XVectorSafe<XStringImpl<char> >* specs) {
  if (specs == nullptr) Logger::error("assertion failed: value is NULL", "Filter", 116);
  for (int i = 0; i < ourWallTimeFilters.length; i++) release(ourWallTimeFilters[i]);
  ourWallTimeFilters.clear();
  ourAlwaysWallTime = false;
  int accepted = 0;
  int allWallTime = 0;
  for (int i = 0; i < specs->length; i++) {
    const XStringImpl<char>& line = specs->items[i];
    Filter* filter = createFilter(line, 1);
    if (filter == nullptr) continue;
    ourWallTimeFilters.push(filter);
    accepted++;
    if (line == "*") allWallTime++;
  }
  ourAlwaysWallTime = accepted > 0 && allWallTime == accepted;
  if (ourDB == nullptr) Logger::error("db is NULL", "Filter", 145);
  MethodTable* methods = ourDB->methodTable;
  for (int c = 0; c < methods->store.chunkCount; c++) {
    MethodRecord* chunk = methods->store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      if (chunk[s].stamp != 0) applyFilters(ourDB, &chunk[s]);
    }
  }
}

void Filter::createInclusiveAndExclusiveFiltersFromSpec(const XVectorSafe<XStringImpl<char> >* specs,
                                                        XVector<Filter*, 10>* out) {
  if (specs == nullptr) Logger::error("assertion failed: value is NULL", "Filter", 88);
  if (out == nullptr) Logger::error("assertion failed: value is NULL", "Filter", 89);
  for (int i = 0; i < specs->length; i++) {
    XStringImpl<char> line = specs->items[i];
    int kind = 2;
    if (line.startsWith("+")) {
      line = line.substring(1, line.length);
      kind = 3;
    }
    if (line.length == 0) continue;
    Filter* filter = createFilter(line, kind);
    if (filter != nullptr) out->push(filter);
  }
}

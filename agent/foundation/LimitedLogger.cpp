// Once-each, at-most-twenty logging; see LimitedLogger.h.
#include "foundation/LimitedLogger.h"

#include "foundation/Logger.h"

LimitedLogger::LimitedLogger() : myLogged(10), myCount(0) {}

LimitedLogger::~LimitedLogger() = default;

void LimitedLogger::message(const XStringImpl<char>& text) {
  if (myCount >= LIMIT) return;
  if (myLogged.contains(text)) return;
  myLogged.add(text);
  myCount++;
  if (myCount == LIMIT) {
    Logger::message(text + "\n    (further similar messages will be skipped...)");
  } else {
    Logger::message(text);
  }
}

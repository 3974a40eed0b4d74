// Logs each distinct warning text once, at most twenty texts, for warnings
// that would otherwise repeat once per object. Not guarded: one thread at
// a time per instance.
#pragma once

#include "foundation/XString.h"
#include "foundation/XStringSet.h"

class LimitedLogger {
 public:
  static constexpr int LIMIT = 20;

  LimitedLogger();
  ~LimitedLogger();

  LimitedLogger(const LimitedLogger&) = delete;
  LimitedLogger& operator=(const LimitedLogger&) = delete;

  void message(const XStringImpl<char>& text);

 private:
  XStringSet myLogged;
  int myCount;
};

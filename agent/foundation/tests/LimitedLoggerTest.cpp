// Limited logging: each text once, twenty texts at most, the twentieth with
// the note that further ones are skipped.
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "foundation/LimitedLogger.h"

namespace {

const char* const NOTE = "\n    (further similar messages will be skipped...)";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(LimitedLogger, EachTextOnceAndTwentyAtMost) {
  LimitedLogger logger;
  std::string logged = kpxtest::logAppendedBy([&] {
    for (int i = 1; i <= 25; i++) {
      for (int repeat = 0; repeat < 2; repeat++) logger.message(XStringImpl<char>("warning t") + std::to_string(i).c_str() + ";");
    }
  });
  for (int i = 1; i <= 25; i++) {
    std::string text = "warning t" + std::to_string(i) + ";";
    EXPECT_EQ(occurrences(logged, text), i <= 20 ? 1u : 0u) << text;
  }
  EXPECT_EQ(occurrences(logged, NOTE), 1u);
  EXPECT_NE(logged.find(std::string("warning t20;") + NOTE + "\n"), std::string::npos) << logged;
  // Silent for good, old texts and new ones alike.
  EXPECT_EQ(kpxtest::logAppendedBy([&] {
              logger.message("warning t1;");
              logger.message("something new");
            }),
            "");
}

TEST(LimitedLogger, OneTextGivenManyTimes) {
  LimitedLogger logger;
  std::string logged = kpxtest::logAppendedBy([&] {
    for (int i = 0; i < 100; i++) logger.message("class without layout");
  });
  EXPECT_EQ(occurrences(logged, "class without layout"), 1u);
  EXPECT_EQ(occurrences(logged, NOTE), 0u);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "util/charset.h"

namespace {

using Kind = wox::util::CharsetVerdict::Kind;

struct Case {
    std::string content;
    Kind kind;
    std::string name;
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

const Case kCases[] = {
    {"", Kind::Plain, ""},
    {bytes({0xFF, 0xFE}), Kind::Named, "UTF-16LE"},
    {bytes({0xFE, 0xFF}), Kind::Named, "UTF-16BE"},
    {bytes({0xFF, 0xFE, 0x00, 0x00}), Kind::Named, "UTF-32LE"},
    {bytes({0x00, 0x00, 0xFE, 0xFF, 0x00, 0x41}), Kind::Named, "UTF-32BE"},
    {bytes({0xFF, 0xFE, 0x41, 0x00}), Kind::Named, "UTF-16LE"},
    {bytes({0xEF, 0xBB, 0xBF, 0xFF, 0x80}), Kind::Named, "UTF-8"},
    {"hello\n", Kind::Plain, ""},
    {bytes({0x68, 0xC3, 0xA9}), Kind::Named, "UTF-8"},
    {bytes({0x68, 0xC3, 0x41}), Kind::Fallback, "UTF-8"},
    {bytes({0x61, 0x00, 0x62}), Kind::Binary, ""},
    {bytes({0x09, 0x0A, 0x0D, 0x1B, 0x7F}), Kind::Plain, ""},
    {bytes({0xC3, 0xA9, 0x00}), Kind::Binary, ""},
    {bytes({0xFF, 0x00}), Kind::Fallback, "UTF-8"},
    {bytes({0x61, 0xE2, 0x82}), Kind::Fallback, "UTF-8"},
    {bytes({0xF0, 0x9F, 0x98, 0x80}), Kind::Named, "UTF-8"},
    {bytes({0x61, 0x62, 0xF0, 0x9F, 0x98, 0x80}), Kind::Named, "UTF-8"},
    {bytes({0xF0, 0x9F, 0x98, 0x41}), Kind::Fallback, "UTF-8"},
    {bytes({0x80, 0x61}), Kind::Fallback, "UTF-8"},
    {bytes({0xC0, 0xAF}), Kind::Named, "UTF-8"},  // only the shape is checked
    {bytes({0x41}), Kind::Plain, ""},
    {bytes({0xC3}), Kind::Fallback, "UTF-8"},
};

TEST(DetectCharset, WholeContent) {
    for (const auto& c : kCases) {
        auto verdict = wox::util::detect_charset(c.content, "UTF-8");
        EXPECT_EQ(verdict.kind, c.kind) << testing::PrintToString(c.content);
        EXPECT_EQ(verdict.name, c.name) << testing::PrintToString(c.content);
    }
}

// Fed one byte at a time, the verdict is the same: sequences and signatures
// that straddle pieces are put together first.
TEST(DetectCharset, PieceByPieceGivesTheSameVerdict) {
    for (const auto& c : kCases) {
        wox::util::CharsetDetector detector("UTF-8");
        for (char ch : c.content) {
            if (detector.feed(std::string_view(&ch, 1))) break;
        }
        auto verdict = detector.finish();
        EXPECT_EQ(verdict, wox::util::detect_charset(c.content, "UTF-8")) << testing::PrintToString(c.content);
    }
}

TEST(DetectCharset, DecidesEarlyWithoutTheRest) {
    wox::util::CharsetDetector detector("UTF-8");
    EXPECT_FALSE(detector.feed("plain text, "));
    EXPECT_TRUE(detector.feed(std::string("so far\0", 7)));
    EXPECT_EQ(detector.finish().kind, Kind::Binary);
}

}  // namespace

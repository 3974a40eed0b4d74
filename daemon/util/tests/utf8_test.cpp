#include <gtest/gtest.h>

#include "util/utf8.h"

namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                                   // truncated at the end
        {"\xE2\x82", r},                               // one subpart, not two
        {"\xE2\x82" "x", r + "x"},
        {"\xED\xA0\x80", r + r + r},                   // surrogate: each byte
        {"\xC0\xAF", r + r},                           // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wox::util::lossy_utf8(c.input), c.expected);
        EXPECT_EQ(wox::util::is_valid_utf8(c.input), c.input == c.expected);
    }
}

}  // namespace

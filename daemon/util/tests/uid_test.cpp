#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/uid.h"

namespace {

using wox::util::ParseError;
using wox::util::Uid;

TEST(UidParse, AcceptsAnyAsciiUpToThirtySixBytes) {
    const std::string cases[] = {
        "",
        "a",
        "abcdefghijklmnopqrst",
        std::string(36, 'z'),
        "UPPER lower 0123",
        "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        std::string("\x00\x01\x1f\x7f", 4),
    };
    for (const auto& text : cases) {
        auto uid = Uid::parse(text);
        ASSERT_TRUE(uid.ok()) << text;
        EXPECT_EQ(uid->as_str(), text);
        EXPECT_EQ(uid->size(), text.size());
    }
}

TEST(UidParse, RefusesWithExactMessagesAsciiCheckFirst) {
    struct Case {
        std::string input;
        std::string msg;
    };
    const std::string ascii = "UID should be ASCII string";
    const std::string length = "UID should be at most 36 characters long";
    const Case cases[] = {
        {std::string(37, 'a'), length},
        {std::string(100, '7'), length},
        {"caf\xC3\xA9", ascii},
        {"\x80", ascii},
        {std::string(39, 'a') + "\xFF", ascii},  // 40 bytes: too long and not ASCII
        {"\xFF" + std::string(50, 'a'), ascii},
    };
    for (const auto& c : cases) {
        auto problem = Uid::check(c.input);
        ASSERT_TRUE(problem) << c.input;
        EXPECT_EQ(problem->msg, c.msg);
        EXPECT_EQ(problem->input, c.input);
        auto uid = Uid::parse(c.input);
        ASSERT_FALSE(uid.ok()) << c.input;
        EXPECT_EQ(uid.error().message(), "Invalid UID format \"" + c.input + "\": " + c.msg);
    }
}

TEST(UidParse, ErrorTextsShowTheInputUnchanged) {
    auto uid = Uid::parse(std::string(37, 'x'));
    ASSERT_FALSE(uid.ok());
    EXPECT_EQ(uid.error().message(),
              "Invalid UID format \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\": UID should be at most 36 characters long");
    ParseError quoted{"UID should be ASCII string", "a\"b\\\xC3\xA9"};
    EXPECT_EQ(quoted.to_string(), "Invalid UID format \"a\"b\\\xC3\xA9\": UID should be ASCII string");
    EXPECT_EQ(quoted.debug_text(), "ParseError { msg: \"UID should be ASCII string\", input: \"a\\\"b\\\\\xC3\xA9\" }");
}

TEST(UidIdentity, EqualTextsAreEqualHashEquallyAndOrderByText) {
    auto a1 = *Uid::parse("abc");
    auto a2 = *Uid::parse("abc");
    auto b = *Uid::parse("abd");
    auto prefix = *Uid::parse("ab");
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(std::hash<Uid>{}(a1), std::hash<Uid>{}(a2));
    EXPECT_NE(a1, b);
    EXPECT_NE(a1, prefix);
    EXPECT_LT(prefix, a1);
    EXPECT_LT(a1, b);
    EXPECT_EQ(*Uid::parse(""), Uid());
    EXPECT_EQ(Uid().as_str(), "");

    std::unordered_set<Uid> set{a1, a2, b, prefix, Uid()};
    EXPECT_EQ(set.size(), 4u);
    EXPECT_TRUE(set.count(*Uid::parse("abd")));
}

TEST(UidIdentity, DisplayAndDebugFormsAreTheBareCharacters) {
    auto uid = *Uid::parse("req-1 \"x\"");
    EXPECT_EQ(uid.to_string(), "req-1 \"x\"");
    EXPECT_EQ(fmt::format("{}", uid), "req-1 \"x\"");
    EXPECT_EQ(fmt::format("[{}]", Uid()), "[]");
}

TEST(UidGenerate, TwentyCharactersFromTheAlphabetThatParseBack) {
    std::set<Uid> seen;
    std::set<char> chars;
    for (int i = 0; i < 2000; ++i) {
        Uid uid = Uid::generate();
        ASSERT_EQ(uid.size(), 20u);
        for (char c : uid.as_str()) {
            ASSERT_NE(Uid::kAlphabet.find(c), std::string_view::npos) << uid.as_str();
            chars.insert(c);
        }
        auto parsed = Uid::parse(uid.as_str());
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(*parsed, uid);
        seen.insert(uid);
    }
    // 100 random bits each: no repeats, and every character turns up.
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(chars.size(), 32u);
}

TEST(UidGenerate, DiscardsDrawsWithBit58AndIndexesByTheTopFiveBits) {
    const std::uint64_t bit58 = std::uint64_t{1} << 58;
    auto top = [](std::uint64_t index) { return index << 59; };
    std::vector<std::uint64_t> draws = {
        bit58,                          // discarded
        top(0),                         // 'a'
        top(31) | bit58,                // discarded
        top(31) | (bit58 - 1),          // '7': low bits do not matter
        top(25),                        // 'z'
        top(26) | 12345,                // '2'
        ~std::uint64_t{0},              // discarded (bit 58 set)
        top(7),                         // 'h'
    };
    for (std::uint64_t i = 0; i < 16; ++i) draws.push_back(top(i + 1));  // 'b'..'q', 16 more
    std::size_t next = 0;
    Uid uid = Uid::generate_from([&] { return draws.at(next++); });
    EXPECT_EQ(uid.as_str(), "a7z2hbcdefghijklmnop");
    EXPECT_EQ(next, draws.size() - 1);  // 20 characters used, one draw left over
}

}  // namespace

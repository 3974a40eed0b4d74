#include <gtest/gtest.h>

#include <random>

#include "rpc/json_reader.h"
#include "rpc/json_writer.h"

namespace {

using wox::rpc::append_json_string;
using wox::rpc::Json;
using wox::rpc::read_json;
using wox::rpc::read_message_object;
using wox::rpc::to_compact_json;

std::string nested(int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
}

std::string as_json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(JsonWriter, EscapesStringsAsJsonRequires) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8 are replaced, never refused.
        {"a\xFF" "b", "\"a" + r + "b\""},
        {"\xC3\xA9\xC3", "\"\xC3\xA9" + r + "\""},
        {"\xED\xA0\x80\"", "\"" + r + r + r + "\\\"\""},
        // Specials on both sides of a 16-byte block boundary.
        {std::string(15, 'x') + "\"" + std::string(16, 'y') + "\n",
         "\"" + std::string(15, 'x') + "\\\"" + std::string(16, 'y') + "\\n\""},
        {std::string(32, 'x') + "\xFF" + std::string(20, '"'),
         "\"" + std::string(32, 'x') + r + [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += "\\\"";
             return s;
         }() + "\""},
    };
    for (const auto& c : cases) EXPECT_EQ(as_json_string(c.text), c.json) << c.text;
}

TEST(JsonWriter, MatchesTheLibraryCompactFormForValidText) {
    // Random texts of valid UTF-8 mixing every kind of character, written by
    // both writers.
    std::mt19937 rng(7);
    const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                  "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "0123456789abcdef"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int n = static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
        Json tree = {{"k" + text, text}, {"list", {text, 1, -2, 2.5, nullptr, true, false}}};
        EXPECT_EQ(to_compact_json(tree), tree.dump()) << text;
    }
}

TEST(JsonText, LongTextsWithOneSpecialAnywhereReadAndWriteAsTheLibrary) {
    // Long runs are searched many bytes per step: a special at every offset
    // of several steps, at the very end, and (for the writer) a byte that is
    // not UTF-8 after valid ones, must all be found.
    const std::string specials[] = {"\"", "\\", "\n", std::string("\x00", 1), "\x1f", "\xC3\xA9", "\xE2\x82\xAC"};
    for (std::size_t length : {std::size_t{31}, std::size_t{64}, std::size_t{97}, std::size_t{11000}}) {
        for (std::size_t at = 0; at < 80 && at <= length; ++at) {
            for (const auto& special : specials) {
                std::string text(length, 'Q');
                text.insert(at, special);
                const std::string written = as_json_string(text);
                ASSERT_EQ(written, Json(text).dump()) << length << " " << at;
                auto read = read_json(written);
                ASSERT_TRUE(read.ok()) << length << " " << at << ": " << read.error().message();
                ASSERT_EQ(read->get<std::string>(), text) << length << " " << at;
            }
            std::string invalid(length, 'Q');
            invalid.insert(at, "\xFF");
            EXPECT_EQ(as_json_string(invalid), "\"" + std::string(at, 'Q') + "\xEF\xBF\xBD" + std::string(length - at, 'Q') + "\"");
            // An unescaped control byte is refused wherever it is.
            std::string raw = "\"" + std::string(length, 'Q') + "\"";
            raw.insert(1 + at, "\n");
            EXPECT_FALSE(read_json(raw).ok()) << length << " " << at;
        }
    }
}

TEST(JsonWriter, WritesTreesCompactlyWithMembersInNameOrder) {
    Json tree = Json::object();
    tree["zeta"] = 1;
    tree["Alpha"] = Json::array({Json::object(), Json::array(), nullptr});
    tree["alpha"] = {{"y", false}, {"x", true}};
    tree["\xC3\xA9"] = "after ascii";
    tree["n"] = {std::uint64_t{18446744073709551615u}, std::int64_t{-9223372036854775807 - 1}, 1.5, 1e300, -0.0};
    EXPECT_EQ(to_compact_json(tree),
              "{\"Alpha\":[{},[],null],\"alpha\":{\"x\":true,\"y\":false},"
              "\"n\":[18446744073709551615,-9223372036854775808,1.5,1e+300,-0.0],\"zeta\":1,"
              "\"\xC3\xA9\":\"after ascii\"}");
}

TEST(JsonReader, ReadsValuesOfEveryKind) {
    struct Case {
        std::string text;
        Json expected;
    };
    const Case cases[] = {
        {"null", nullptr},
        {" \t\r\n true \n", true},
        {"false", false},
        {"0", std::uint64_t{0}},
        {"18446744073709551615", std::uint64_t{18446744073709551615u}},
        {"-9223372036854775808", std::int64_t{-9223372036854775807 - 1}},
        {"18446744073709551616", 18446744073709551616.0},
        {"-1.5e2", -150.0},
        {"1E-400", 0.0},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00\"", "a\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"[1,[2,{}],[]]", Json::array({1, Json::array({2, Json::object()}), Json::array()})},
        {"{\"b\":1,\"a\":{\"c\":[]}}", {{"a", {{"c", Json::array()}}}, {"b", 1}}},
        {"{\"a\":1,\"a\":2}", {{"a", 2}}},  // a repeated name keeps its last value
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().message();
        EXPECT_EQ(*value, c.expected) << c.text;
        EXPECT_EQ(value->type(), c.expected.type()) << c.text;
    }
}

TEST(JsonReader, RefusesMalformedText) {
    struct Case {
        std::string text;
        std::string error;  // start of the message
    };
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"nul", "EOF while parsing a value"},
        {"nulx", "expected value"},
        {"1 2", "trailing characters"},
        {"{} x", "trailing characters"},
        {"{}\v", "trailing characters"},
        {"[1,]", "trailing comma"},
        {"{\"a\":1,}", "trailing comma"},
        {"{\"a\" 1}", "expected `:`"},
        {"{1:2}", "key must be a string"},
        {"[1 2]", "expected `,` or `]`"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"[1,", "EOF while parsing a value"},
        {"[1", "EOF while parsing a list"},
        {"{\"a\":1", "EOF while parsing an object"},
        {"\"abc", "EOF while parsing a string"},
        {"01", "invalid number"},
        {"-", "EOF while parsing a value"},
        {"-x", "invalid number"},
        {"1.", "EOF while parsing a value"},
        {"1.e5", "invalid number"},
        {"1e", "EOF while parsing a value"},
        {"+1", "expected value"},
        {"1e400", "number out of range"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\u12g4\"", "invalid escape"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
        {"\"\xFF\"", "invalid UTF-8 in string"},
        {"\"\xC3\"", "invalid UTF-8 in string"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string"},
        {"NaN", "expected value"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_FALSE(value.ok()) << c.text;
        EXPECT_EQ(value.error().message().rfind(c.error, 0), 0u) << c.text << " -> " << value.error().message();
    }
}

TEST(JsonReader, ReportsLineAndColumn) {
    auto value = read_json("{\n  \"a\": tru\n}");
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().message(), "expected value at line 2 column 11");
}

TEST(JsonReader, NestsAtMost127Levels) {
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
        auto build = [&](int levels) {
            if (open == '[') return nested(levels, '[', ']');
            std::string s;
            for (int i = 1; i < levels; ++i) s += "{\"a\":";
            s += "{}";
            s += std::string(levels - 1, '}');
            return s;
        };
        EXPECT_TRUE(read_json(build(127)).ok());
        auto deep = read_json(build(128));
        ASSERT_FALSE(deep.ok());
        EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded", 0), 0u);
    }
    // Far deeper input is refused the same way, without exhausting the stack.
    auto very_deep = read_json(nested(1'000'000, '[', ']'));
    ASSERT_FALSE(very_deep.ok());
    EXPECT_EQ(very_deep.error().message().rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonReader, MessageObjectKeepsMembersInOrderAndListsTheNamedOne) {
    auto members = read_message_object(
        R"({"b":1,"type":"x","error":{"requestError":"e","requestError":null,"z":[1]},"b":2,"error":5})", "error");
    ASSERT_TRUE(members.ok()) << members.error().message();
    ASSERT_EQ(members->size(), 5u);
    EXPECT_EQ((*members)[0].name, "b");
    EXPECT_EQ((*members)[0].value, 1);
    EXPECT_EQ((*members)[1].name, "type");
    EXPECT_TRUE((*members)[2].listed);
    ASSERT_EQ((*members)[2].members.size(), 3u);
    EXPECT_EQ((*members)[2].members[0].value, "e");
    EXPECT_TRUE((*members)[2].members[1].value.is_null());
    EXPECT_EQ((*members)[2].members[2].value, Json::array({1}));
    EXPECT_EQ((*members)[3].value, 2);
    EXPECT_FALSE((*members)[4].listed);
    EXPECT_EQ((*members)[4].value, 5);

    auto not_object = read_message_object("[1]", "error");
    ASSERT_FALSE(not_object.ok());
    EXPECT_EQ(not_object.error().message(), "invalid type: sequence, expected a message object");
    auto broken = read_message_object("[1", "error");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message().rfind("EOF while parsing a list", 0), 0u);
}

}  // namespace

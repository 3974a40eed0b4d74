#include <gtest/gtest.h>

#include "rpc/read_rules.h"
#include "apis/tests/read_check.h"

namespace wox::apis {
namespace {

using testing::check_reads;
using testing::fails;
using testing::ReadCase;
using testing::reads;

TEST(ReadRules, DescribesWhatWasFound) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-1", "integer `-1`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"1.5", "floating point `1.5`"},
        {"2.0", "floating point `2.0`"},
        {"-0.0", "floating point `-0.0`"},
        {"0.1", "floating point `0.1`"},
        {"123.456", "floating point `123.456`"},
        {"1e3", "floating point `1000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"2.5e-3", "floating point `0.0025`"},
        // Beyond 64 bits an integer arrives as a double, shown without exponent.
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {R"("x")", R"(string "x")"},
        {R"("")", R"(string "")"},
        {R"("a\"b\\c\nd\te")", R"(string "a\"b\\c\nd\te")"},
        {"[]", "sequence"},
        {"[1,2]", "sequence"},
        {"{}", "map"},
        {R"({"a":1})", "map"},
    };
    for (const auto& [json, text] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(describe_found(Json::parse(json)), text);
    }
}

TEST(ReadRules, ListsExpectedNames) {
    using Names = std::vector<std::string_view>;
    const std::pair<Names, const char*> cases[] = {
        {{"a"}, "`a`"},
        {{"/", "drive"}, "`/` or `drive`"},
        {{"Create", "Existing", "New"}, "one of `Create`, `Existing`, `New`"},
        {{"Clear", "Inherit", "Replace", "Merge"}, "one of `Clear`, `Inherit`, `Replace`, `Merge`"},
    };
    for (const auto& [names, text] : cases) EXPECT_EQ(expected_names(names), text);

    const std::string_view three[] = {"Create", "Existing", "New"};
    EXPECT_EQ(unknown_variant("new", three).message(),
              "unknown variant `new`, expected one of `Create`, `Existing`, `New`");
    EXPECT_EQ(unknown_variant("x", {}).message(), "unknown variant `x`, there are no variants");
}

TEST(ReadRules, BuildsFailureTexts) {
    EXPECT_EQ(missing_field("components").message(), "missing field `components`");
    EXPECT_EQ(invalid_type(Json(), "a boolean").message(), "invalid type: null, expected a boolean");
    EXPECT_EQ(invalid_type(Json("x"), "u16").message(), R"(invalid type: string "x", expected u16)");
    EXPECT_EQ(invalid_value(Json(70000), "u16").message(),
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(invalid_value(Json::object(), "map with a single key").message(),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(invalid_length(1, "struct ProtocolPath with 2 elements").message(),
              "invalid length 1, expected struct ProtocolPath with 2 elements");
    EXPECT_EQ(out_of_range_conversion().message(), "out of range integral type conversion attempted");
}

TEST(ReadRules, QuotesTextsForDebugging) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"home", R"("home")"},
        {"it's", R"("it's")"},
        {"a\"b", R"("a\"b")"},
        {"c\\d", R"("c\\d")"},
        {"l\n\r\t", R"("l\n\r\t")"},
        {std::string("z\0z", 3), R"("z\0z")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},              // C1 control
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},       // printable non-ASCII stays
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted);
}

TEST(ReadRules, ReadsSignedIntegersOfEachWidth) {
    const ReadCase<std::int8_t> i8[] = {
        reads<std::int8_t>("127", 127),
        reads<std::int8_t>("-128", -128),
        fails<std::int8_t>("128", "invalid value: integer `128`, expected i8"),
        fails<std::int8_t>("-129", "invalid value: integer `-129`, expected i8"),
    };
    check_reads<std::int8_t>(i8);
    const ReadCase<std::int16_t> i16[] = {
        reads<std::int16_t>("-32768", -32768),
        fails<std::int16_t>("32768", "invalid value: integer `32768`, expected i16"),
    };
    check_reads<std::int16_t>(i16);
    const ReadCase<std::int32_t> i32[] = {
        reads<std::int32_t>("2147483647", 2147483647),
        reads<std::int32_t>("-2147483648", -2147483647 - 1),
        reads<std::int32_t>("0", 0),
        fails<std::int32_t>("2147483648", "invalid value: integer `2147483648`, expected i32"),
        fails<std::int32_t>("-2147483649", "invalid value: integer `-2147483649`, expected i32"),
        fails<std::int32_t>("1.0", "invalid type: floating point `1.0`, expected i32"),
        fails<std::int32_t>("null", "invalid type: null, expected i32"),
        fails<std::int32_t>(R"("5")", R"(invalid type: string "5", expected i32)"),
        fails<std::int32_t>("true", "invalid type: boolean `true`, expected i32"),
        fails<std::int32_t>("[5]", "invalid type: sequence, expected i32"),
    };
    check_reads<std::int32_t>(i32);
    const ReadCase<std::int64_t> i64[] = {
        reads<std::int64_t>("9223372036854775807", INT64_MAX),
        reads<std::int64_t>("-9223372036854775808", INT64_MIN),
        fails<std::int64_t>("9223372036854775808",
                            "invalid value: integer `9223372036854775808`, expected i64"),
    };
    check_reads<std::int64_t>(i64);
}

TEST(ReadRules, ReadsUnsignedIntegersOfEachWidth) {
    const ReadCase<std::uint8_t> u8[] = {
        reads<std::uint8_t>("255", 255),
        fails<std::uint8_t>("256", "invalid value: integer `256`, expected u8"),
        fails<std::uint8_t>("-1", "invalid value: integer `-1`, expected u8"),
    };
    check_reads<std::uint8_t>(u8);
    const ReadCase<std::uint16_t> u16[] = {
        reads<std::uint16_t>("65535", 65535),
        reads<std::uint16_t>("0", 0),
        fails<std::uint16_t>("65536", "invalid value: integer `65536`, expected u16"),
        fails<std::uint16_t>("70000", "invalid value: integer `70000`, expected u16"),
        fails<std::uint16_t>("-1", "invalid value: integer `-1`, expected u16"),
        fails<std::uint16_t>("24.0", "invalid type: floating point `24.0`, expected u16"),
        fails<std::uint16_t>(R"("24")", R"(invalid type: string "24", expected u16)"),
    };
    check_reads<std::uint16_t>(u16);
    const ReadCase<std::uint32_t> u32[] = {
        reads<std::uint32_t>("4294967295", 4294967295u),
        fails<std::uint32_t>("4294967296", "invalid value: integer `4294967296`, expected u32"),
        fails<std::uint32_t>("-1", "invalid value: integer `-1`, expected u32"),
        fails<std::uint32_t>("null", "invalid type: null, expected u32"),
    };
    check_reads<std::uint32_t>(u32);
    const ReadCase<std::uint64_t> u64[] = {
        reads<std::uint64_t>("18446744073709551615", UINT64_MAX),
        fails<std::uint64_t>("-1", "invalid value: integer `-1`, expected u64"),
        fails<std::uint64_t>("18446744073709551616",
                             "invalid type: floating point `18446744073709552000.0`, expected u64"),
    };
    check_reads<std::uint64_t>(u64);
}

TEST(ReadRules, ReadsBooleansAndStrings) {
    const ReadCase<bool> booleans[] = {
        reads("true", true),
        reads("false", false),
        fails<bool>("1", "invalid type: integer `1`, expected a boolean"),
        fails<bool>(R"("true")", R"(invalid type: string "true", expected a boolean)"),
        fails<bool>("null", "invalid type: null, expected a boolean"),
        fails<bool>("{}", "invalid type: map, expected a boolean"),
    };
    check_reads<bool>(booleans);
    const ReadCase<std::string> strings[] = {
        reads<std::string>(R"("x")", "x"),
        reads<std::string>(R"("")", ""),
        reads<std::string>(R"("\u00e9")", "\xC3\xA9"),
        fails<std::string>("5", "invalid type: integer `5`, expected a string"),
        fails<std::string>("[]", "invalid type: sequence, expected a string"),
        fails<std::string>("null", "invalid type: null, expected a string"),
    };
    check_reads<std::string>(strings);
}

TEST(ReadRules, ReadsListsMapsAndOptionals) {
    using List = std::vector<std::string>;
    const ReadCase<List> lists[] = {
        reads<List>(R"(["a","b"])", {"a", "b"}),
        reads<List>("[]", {}),
        fails<List>(R"("a")", R"(invalid type: string "a", expected a sequence)"),
        fails<List>("{}", "invalid type: map, expected a sequence"),
        fails<List>("null", "invalid type: null, expected a sequence"),
        // The first bad element decides.
        fails<List>(R"(["a",1,null])", "invalid type: integer `1`, expected a string"),
    };
    check_reads<List>(lists);

    using Map = std::map<std::string, std::string>;
    const ReadCase<Map> maps[] = {
        reads<Map>(R"({"B":"2","A":"1"})", {{"A", "1"}, {"B", "2"}}),
        reads<Map>("{}", {}),
        reads<Map>(R"({"A":"1","A":"2"})", {{"A", "2"}}),  // the later name counts
        fails<Map>("[]", "invalid type: sequence, expected a map"),
        fails<Map>("5", "invalid type: integer `5`, expected a map"),
        fails<Map>(R"({"A":5})", "invalid type: integer `5`, expected a string"),
    };
    check_reads<Map>(maps);

    using Opt = std::optional<std::string>;
    const ReadCase<Opt> optionals[] = {
        reads<Opt>("null", Opt{}),
        reads<Opt>(R"("/tmp")", Opt{"/tmp"}),
        fails<Opt>("5", "invalid type: integer `5`, expected a string"),
    };
    check_reads<Opt>(optionals);
}

TEST(ReadRules, NarrowsIntegersOnlyWithinRange) {
    EXPECT_EQ(*checked_integral<std::uint16_t>(std::int32_t{65535}), 65535);
    EXPECT_EQ(*checked_integral<std::uint16_t>(std::int32_t{0}), 0);
    for (std::int32_t bad : {-1, 65536, 70000, INT32_MIN}) {
        const auto r = checked_integral<std::uint16_t>(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "out of range integral type conversion attempted");
    }
}

}  // namespace
}  // namespace wox::apis

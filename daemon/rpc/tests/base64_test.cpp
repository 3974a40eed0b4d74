#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "rpc/base64.h"

namespace {

using wox::rpc::Base64;
using wox::rpc::decode_base64;
using wox::rpc::encode_base64;
using Json = nlohmann::json;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Encode, StandardAlphabetWithPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_base64(bytes_of(c.bytes)), c.text) << c.text;
}

TEST(Base64Encode, AgreesWithOpenSslOnRandomChunks) {
    std::mt19937 rng(11);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n < 300; n += 1 + n / 10) sizes.push_back(n);
    // Around the wire's chunk size, and every remainder after the wide steps.
    for (std::size_t n = 8180; n < 8200; ++n) sizes.push_back(n);
    for (std::size_t n : sizes) {
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        std::string reference(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), bytes.data(), static_cast<int>(n));
        reference.resize(static_cast<std::size_t>(len));
        std::string text = encode_base64(bytes);
        ASSERT_EQ(text, reference) << n;
        auto back = decode_base64(text);
        ASSERT_TRUE(back.ok()) << n;
        EXPECT_EQ(*back, bytes);
    }
}

TEST(Base64Decode, AcceptsPaddedAndUnpaddedText) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"},        // two characters, no padding: one byte
        {"Zm8=", "fo"},
        {"Zm8", "fo"},      // three characters, no padding: two bytes
        {"Zm9v", "foo"},
        {"Zm9vYg", "foob"},
        {"Zm9vYmE", "fooba"},
        {"Zg=", "f"},       // padding in the third place of the last group
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases) {
        auto bytes = decode_base64(c.text);
        ASSERT_TRUE(bytes.ok()) << c.text << ": " << bytes.error().message();
        EXPECT_EQ(*bytes, bytes_of(c.bytes)) << c.text;
    }
}

TEST(Base64Decode, RefusesMalformedText) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"Z", "invalid Base64 length 1"},
        {"Zm9vY", "invalid Base64 length 5"},
        {"Zm9vYg===", "invalid Base64 length 9"},
        {"=", "invalid Base64 length 1"},
        {"====", "misplaced Base64 padding at offset 0"},
        {"Z===", "misplaced Base64 padding at offset 1"},   // "=" in the second place
        {"Z=", "misplaced Base64 padding at offset 1"},
        {"Zg==Zm8=", "misplaced Base64 padding at offset 2"},  // text after the padding
        {"Zg=a", "misplaced Base64 padding at offset 2"},
        {"Zm9v====", "misplaced Base64 padding at offset 4"},
        {"Zm9vYg=\n", "misplaced Base64 padding at offset 6"},
        {"Zm9v\n", "invalid Base64 length 5"},
        {"Zm9vYg\n", "invalid Base64 character 0x0a at offset 6"},
        {"Zm 9", "invalid Base64 character 0x20 at offset 2"},
        {"Zm9v-_==", "invalid Base64 character 0x2d at offset 4"},
        {"Zm9\xC3\xA9v", "invalid Base64 character 0xc3 at offset 3"},
        // Faults inside long texts, where groups are decoded two at a time.
        {"Zm9vYmFyZm9v*mFyZm9vYmFy", "invalid Base64 character 0x2a at offset 12"},
        {"Zm9vYmFy=m9vYmFyZm9vYmFy", "misplaced Base64 padding at offset 8"},
        {"Zm9vYmFyZm9vYmFyZm9vYmF\x80", "invalid Base64 character 0x80 at offset 23"},
        {"Zh==", "non-zero unused bits in Base64 character at offset 1"},
        {"Zh", "non-zero unused bits in Base64 character at offset 1"},
        {"Zm9=", "non-zero unused bits in Base64 character at offset 2"},
        {"Zm9", "non-zero unused bits in Base64 character at offset 2"},
    };
    for (const auto& c : cases) {
        auto bytes = decode_base64(c.text);
        ASSERT_FALSE(bytes.ok()) << c.text;
        EXPECT_EQ(bytes.error().message(), c.error) << c.text;
    }
}

// Every character outside the alphabet, at every place of a 16-character
// block and of the groups around it, in a text long enough for the widest
// steps: the first fault is named with its offset, as in short texts.
// The longer text also has groups of four 32-character steps, judged at once,
// before and after the fault.
TEST(Base64Decode, NamesTheFirstFaultAnywhereInALongText) {
    std::mt19937 rng(5);
    for (std::size_t size : {96, 576}) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const std::string good = encode_base64(bytes);  // 128 or 768 characters, no padding
        ASSERT_EQ(decode_base64(good).value(), bytes);
        std::vector<std::size_t> places;
        for (std::size_t at = 40; at < 80; ++at) places.push_back(at);
        if (size > 96)
            for (std::size_t at : {0, 31, 32, 127, 128, 129, 255, 256, 300, 511, 512, 640, 700, 766}) places.push_back(at);
        for (int c = 0; c < 256; ++c) {
            if (std::isalnum(c) && c < 0x80) continue;
            if (c == '+' || c == '/') continue;
            for (std::size_t at : places) {
                std::string text = good;
                text[at] = static_cast<char>(c);
                auto decoded = decode_base64(text);
                ASSERT_FALSE(decoded.ok()) << c << " at " << at;
                const std::string expected = c == '='
                                                 ? "misplaced Base64 padding at offset " + std::to_string(at)
                                                 : fmt::format("invalid Base64 character {:#04x} at offset {}", c, at);
                ASSERT_EQ(decoded.error().message(), expected);
            }
        }
    }
}

TEST(Base64Value, DeserializesOnlyStrings) {
    auto ok = Base64::deserialize(Json("Zm9vYmFy"));
    ASSERT_TRUE(ok.ok());
    auto view = ok->as_bytes();
    EXPECT_EQ(std::string(view.begin(), view.end()), "foobar");

    struct Case {
        Json value;
        std::string error;
    };
    const Case cases[] = {
        {Json(5), "invalid type: integer `5`, expected a Base64 string"},
        {Json::array({"Zg=="}), "invalid type: sequence, expected a Base64 string"},
        {Json(nullptr), "invalid type: null, expected a Base64 string"},
        {Json::object(), "invalid type: map, expected a Base64 string"},
        {Json("Zh=="), "non-zero unused bits in Base64 character at offset 1"},
    };
    for (const auto& c : cases) {
        auto value = Base64::deserialize(c.value);
        ASSERT_FALSE(value.ok()) << c.value.dump();
        EXPECT_EQ(value.error().message(), c.error);
    }
}

TEST(Base64Value, AsBytesIsAViewOfTheChunk) {
    Base64 chunk(bytes_of("abc"));
    EXPECT_EQ(chunk.as_bytes().data(), chunk.as_bytes().data());
    const std::uint8_t* before = chunk.as_bytes().data();
    Base64 moved = std::move(chunk);
    EXPECT_EQ(moved.as_bytes().data(), before);  // moving hands the buffer on
    EXPECT_EQ(Json(moved), Json("YWJj"));
}

TEST(Base64Value, DiagnosticTextShortensLongChunks) {
    Base64 whole(std::vector<std::uint8_t>(24, 0));  // 32 characters: shown whole
    EXPECT_EQ(whole.debug_text(), "Base64(\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\")");
    std::vector<std::uint8_t> bytes(25, 0);
    bytes.back() = 0xFF;
    Base64 cut(bytes);  // 36 characters: first 16, "...", last 16
    EXPECT_EQ(cut.encoded(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/w==");
    EXPECT_EQ(cut.debug_text(), "Base64(\"AAAAAAAAAAAAAAAA...AAAAAAAAAAAA/w==\")");
    EXPECT_EQ(Base64().debug_text(), "Base64(\"\")");
}

}  // namespace

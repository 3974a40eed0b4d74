// Table checks shared by the reader and writer tests: a read case is a JSON
// text and either the value it reads as or the exact failure text; a write
// case is a written value and the exact text it must give.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "rpc/read_rules.h"

namespace wox::apis::testing {

template <class T>
struct ReadCase {
    std::string json;
    std::optional<T> value;  // expected value, or
    std::string error;       // the expected failure text
};

template <class T>
void check_reads(std::span<const ReadCase<T>> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = read_json<T>(Json::parse(c.json));
        if (c.value) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

template <class T>
ReadCase<T> reads(std::string json, T value) {
    return {std::move(json), std::move(value), {}};
}

template <class T>
ReadCase<T> fails(std::string json, std::string error) {
    return {std::move(json), std::nullopt, std::move(error)};
}

// What a writer puts in place of bytes that are not UTF-8.
inline const std::string kReplacement = "\xEF\xBF\xBD";

struct WriteCase {
    const char* what;
    Json value;
    std::string text;
};

inline void check_writes(std::span<const WriteCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.text) << c.what;
}

}  // namespace wox::apis::testing

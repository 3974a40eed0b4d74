#include <functional>

#include <gtest/gtest.h>

#include "rpc/args.h"
#include "apis/exec_types.h"
#include "apis/protocol_path.h"

namespace wox::apis {
namespace {

// Reads one argument as T and renders the outcome: "ok " and the value's JSON
// text, or the failure text as it would reach the peer.
template <class T>
std::string read_as(Json& args, std::string_view name) {
    auto r = read_argument<T>(args, name);
    if (!r) return r.error().message();
    if constexpr (std::is_same_v<T, std::optional<Pty>>) {
        return *r ? fmt::format("ok {},{},{}", (*r)->rows, (*r)->cols, (*r)->echo) : "ok none";
    } else if constexpr (std::is_same_v<T, EnvironmentOpts>) {
        return fmt::format("ok {}", static_cast<int>(r->kind));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return *r ? "ok " + **r : "ok none";
    } else {
        return "ok " + Json(*r).dump();
    }
}

struct ArgCase {
    const char* args;
    const char* name;
    std::function<std::string(Json&, std::string_view)> read;
    std::string outcome;
};

TEST(Arguments, ReadEachTypeWithThePeerFacingTexts) {
    const auto i32 = read_as<std::int32_t>;
    const auto u32 = read_as<std::uint32_t>;
    const auto boolean = read_as<bool>;
    const auto text = read_as<std::string>;
    const auto texts = read_as<std::vector<std::string>>;
    const auto opt_text = read_as<std::optional<std::string>>;
    const auto path = read_as<ProtocolPath>;
    const auto mode = read_as<OpenMode>;
    const auto env = read_as<EnvironmentOpts>;
    const auto pty = read_as<std::optional<Pty>>;
    const ArgCase cases[] = {
        {R"({"pid":42})", "pid", i32, "ok 42"},
        {R"({"pid":-42})", "pid", i32, "ok -42"},
        {R"({})", "pid", i32, "invalid type: null, expected i32"},
        {R"({"pid":null})", "pid", i32, "invalid type: null, expected i32"},
        {R"({"pid":2147483648})", "pid", i32, "invalid value: integer `2147483648`, expected i32"},
        {R"({"pid":"42"})", "pid", i32, R"(invalid type: string "42", expected i32)"},
        {R"({"pid":4.2})", "pid", i32, "invalid type: floating point `4.2`, expected i32"},
        {R"({"signal":9})", "signal", u32, "ok 9"},
        {R"({"pid":1})", "signal", u32, "invalid type: null, expected u32"},
        {R"({"signal":-9})", "signal", u32, "invalid value: integer `-9`, expected u32"},
        {R"({"recursive":true})", "recursive", boolean, "ok true"},
        {R"({"recursive":"true"})", "recursive", boolean,
         R"(invalid type: string "true", expected a boolean)"},
        {R"({})", "followSymlinks", boolean, "invalid type: null, expected a boolean"},
        {R"({"executablePath":"/bin/sh"})", "executablePath", text, R"(ok "/bin/sh")"},
        {R"({})", "executablePath", text, "invalid type: null, expected a string"},
        {R"({"executablePath":["sh"]})", "executablePath", text,
         "invalid type: sequence, expected a string"},
        {R"({"arguments":["-c","x"]})", "arguments", texts, R"(ok ["-c","x"])"},
        {R"({})", "arguments", texts, "invalid type: null, expected a sequence"},
        {R"({"arguments":"-c x"})", "arguments", texts,
         R"(invalid type: string "-c x", expected a sequence)"},
        {R"({"arguments":["-c",{}]})", "arguments", texts, "invalid type: map, expected a string"},
        {R"({})", "workingDirectoryPath", opt_text, "ok none"},
        {R"({"workingDirectoryPath":null})", "workingDirectoryPath", opt_text, "ok none"},
        {R"({"workingDirectoryPath":"/tmp"})", "workingDirectoryPath", opt_text, "ok /tmp"},
        {R"({"workingDirectoryPath":5})", "workingDirectoryPath", opt_text,
         "invalid type: integer `5`, expected a string"},
        {R"({"path":{"root":{"type":"/"},"components":["a"]}})", "path", path,
         R"(ok {"components":["a"],"root":{"type":"/"}})"},
        {R"({})", "path", path, "invalid type: null, expected struct ProtocolPath"},
        {R"({"source":"/a"})", "source", path,
         R"(invalid type: string "/a", expected struct ProtocolPath)"},
        {R"({"target":{"root":{"type":"/"}}})", "target", path, "missing field `components`"},
        {R"({"openMode":"New"})", "openMode", mode, R"(ok "New")"},
        {R"({"openMode":{"Create":null}})", "openMode", mode, R"(ok "Create")"},
        {R"({})", "openMode", mode, "invalid type: null, expected string or map"},
        {R"({"openMode":"new"})", "openMode", mode,
         "unknown variant `new`, expected one of `Create`, `Existing`, `New`"},
        {R"({"environment":{"type":"Inherit"}})", "environment", env, "ok 1"},
        {R"({})", "environment", env,
         "invalid type: null, expected internally tagged enum EnvironmentOpts"},
        {R"({})", "pty", pty, "ok none"},
        {R"({"pty":null})", "pty", pty, "ok none"},
        {R"({"pty":{"rows":24,"cols":80,"echo":false}})", "pty", pty, "ok 24,80,false"},
        {R"({"pty":5})", "pty", pty, "invalid type: integer `5`, expected struct Pty"},
        {R"({"pty":{"rows":24,"cols":80}})", "pty", pty, "missing field `echo`"},
        // Names are matched exactly.
        {R"({"PID":42})", "pid", i32, "invalid type: null, expected i32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.name);
        Json args = Json::parse(c.args);
        EXPECT_EQ(c.read(args, c.name), c.outcome);
    }
}

TEST(Arguments, AreTakenOutOfTheCallAndReadInAnyMemberOrder) {
    const std::pair<const char*, std::size_t> cases[] = {
        {R"({"pid":7,"signal":15,"extra":[1]})", 1},
        {R"({"extra":[1],"signal":15,"pid":7})", 1},
        {R"({"signal":1,"pid":7,"signal":15})", 0},  // the last repeat counts
    };
    for (const auto& [text, left] : cases) {
        SCOPED_TRACE(text);
        Json args = Json::parse(text);
        const auto pid = read_argument<std::int32_t>(args, "pid");
        const auto signal = read_argument<std::uint32_t>(args, "signal");
        ASSERT_TRUE(pid.ok() && signal.ok());
        EXPECT_EQ(*pid, 7);
        EXPECT_EQ(*signal, 15u);
        // Read members are gone; unread ones stay with the call.
        EXPECT_FALSE(args.contains("pid"));
        EXPECT_FALSE(args.contains("signal"));
        EXPECT_EQ(args.size(), left);
    }
    Json not_object = Json::array();
    EXPECT_EQ(read_argument<std::int32_t>(not_object, "pid").error().message(),
              "invalid type: null, expected i32");
}

TEST(Arguments, PortMustFitSixteenBitsAfterReadingAsI32) {
    const std::pair<const char*, std::string> cases[] = {
        {"0", "ok 0"},
        {"65535", "ok 65535"},
        {"8080", "ok 8080"},
        {"65536", "out of range integral type conversion attempted"},
        {"70000", "out of range integral type conversion attempted"},
        {"-1", "out of range integral type conversion attempted"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"null", "invalid type: null, expected i32"},
    };
    for (const auto& [value, outcome] : cases) {
        SCOPED_TRACE(value);
        Json args = Json::parse(fmt::format(R"({{"port":{}}})", value));
        auto port = read_argument<std::int32_t>(args, "port");
        std::string got;
        if (!port) {
            got = port.error().message();
        } else if (auto narrow = port_number(*port); !narrow) {
            got = narrow.error().message();
        } else {
            got = fmt::format("ok {}", *narrow);
        }
        EXPECT_EQ(got, outcome);
    }
}

}  // namespace
}  // namespace wox::apis

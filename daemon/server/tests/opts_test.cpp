#include "server/opts.h"

#include <gtest/gtest.h>

namespace wox::server {
namespace {

struct PortCase {
    std::string text;
    std::optional<std::string> refusal;
};

TEST(ValidatePort, FollowsUnsignedSixteenBitParsing) {
    const PortCase cases[] = {
        {"0", std::nullopt},
        {"80", std::nullopt},
        {"+80", std::nullopt},
        {"0080", std::nullopt},
        {"65535", std::nullopt},
        {"65536", "number too large to fit in target type"},
        {"99999999999999999999", "number too large to fit in target type"},
        // The overflow is met before the bad character.
        {"700000x", "number too large to fit in target type"},
        {"", "cannot parse integer from empty string"},
        {"-1", "invalid digit found in string"},
        {"-0", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {" 80", "invalid digit found in string"},
        {"80 ", "invalid digit found in string"},
        {"8a0", "invalid digit found in string"},
        {"0x50", "invalid digit found in string"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_port(c.text), c.refusal) << '"' << c.text << '"';
}

TEST(ValidateInstanceUid, RefusesWithTheParseErrorText) {
    EXPECT_EQ(validate_instance_uid(std::string(36, 'a')), std::nullopt);
    EXPECT_EQ(validate_instance_uid(""), std::nullopt);
    EXPECT_EQ(validate_instance_uid("with blanks and !?"), std::nullopt);
    EXPECT_EQ(validate_instance_uid(std::string(37, 'a')),
              "Invalid UID format \"" + std::string(37, 'a') + "\": UID should be at most 36 characters long");
    EXPECT_EQ(validate_instance_uid("caf\xc3\xa9"), "Invalid UID format \"caf\xc3\xa9\": UID should be ASCII string");
}

TEST(ValidateLogsPath, AcceptsEverything) {
    for (const char* text : {"", "logs", "/no/such/dir", "a\nb"}) EXPECT_EQ(validate_logs_path(text), std::nullopt);
}

std::variant<Opts, CommandLineExit> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "woxdaemon");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(ParseCommandLine, ReadsEveryOption) {
    auto parsed = parse({"--port", "+7611", "--exposed", "--logs-path", "some/logs", "--instance", "abc"});
    ASSERT_TRUE(std::holds_alternative<Opts>(parsed));
    const auto& opts = std::get<Opts>(parsed);
    EXPECT_EQ(opts.port, 7611);
    EXPECT_TRUE(opts.exposed);
    EXPECT_EQ(opts.logs_path, std::filesystem::path("some/logs"));
    EXPECT_EQ(opts.instance_uid.as_str(), "abc");
    EXPECT_EQ(opts.debug(),
              "Opts { port: 7611, exposed: true, logs_path: Some(\"some/logs\"), instance_uid: abc }");
}

TEST(ParseCommandLine, OptionalOnesMayBeLeftOut) {
    auto parsed = parse({"--instance", "x", "--port", "0"});
    ASSERT_TRUE(std::holds_alternative<Opts>(parsed));
    EXPECT_EQ(std::get<Opts>(parsed).debug(), "Opts { port: 0, exposed: false, logs_path: None, instance_uid: x }");
}

TEST(OptsDebug, QuotesThePathWithEscapes) {
    Opts opts;
    opts.port = 1;
    opts.logs_path = std::filesystem::path("a \"b\"\\c");
    opts.instance_uid = *util::Uid::parse("u");
    EXPECT_EQ(opts.debug(), R"(Opts { port: 1, exposed: false, logs_path: Some("a \"b\"\\c"), instance_uid: u })");
}

}  // namespace
}  // namespace wox::server

// The text forms that log records and launch errors show.
#include <cerrno>

#include <gtest/gtest.h>

#include "exec/child_setup.h"
#include "exec/command.h"
#include "exec/debug_text.h"
#include "exec/error.h"
#include "exec/exit_status.h"
#include "exec/wait_state.h"

namespace wox::exec {
namespace {

TEST(DebugForm, Records) {
    Command ls{"ls", {"-l"}, std::nullopt, EnvironmentOpts::inherit()};
    Command odd{"a\"b", {"tab\there", "nl\n", "back\\slash"}, "/tmp/x",
                EnvironmentOpts::replace({{"B", "2"}, {"A", "1"}})};
    Command bare{"true", {}, "", EnvironmentOpts::merge({})};
    const std::pair<std::string, std::string> cases[] = {
        {debug_form(ls), "Command { program: \"ls\", arguments: [\"-l\"], current_dir: None, env: Inherit }"},
        {command_text(ls), "\"ls\" (cwd None, arguments [\"-l\"], env Inherit)"},
        {command_text(odd),
         "\"a\\\"b\" (cwd Some(\"/tmp/x\"), arguments [\"tab\\there\", \"nl\\n\", \"back\\\\slash\"], "
         "env Replace { value: {\"A\": \"1\", \"B\": \"2\"} })"},
        {debug_form(bare),
         "Command { program: \"true\", arguments: [], current_dir: Some(\"\"), env: Merge { value: {} } }"},
        {debug_form(EnvironmentOpts::clear()), "Clear"},
        {debug_form(PtyOptions{24, 80, false}), "PtyOptions { rows: 24, cols: 80, echo: false }"},
        {debug_form(ExitStatus{0}), "ExitStatus { code: Some(0) }"},
        {debug_form(ExitStatus{-1}), "ExitStatus { code: Some(-1) }"},
        {debug_form(ExitStatus{std::nullopt}), "ExitStatus { code: None }"},
        {debug_form(WaitState{}), "StillAlive"},
        {debug_form(WaitState{WaitState::Kind::Exited, 42, 0}), "Exited(Pid(42), 0)"},
        {debug_form(WaitState{WaitState::Kind::Signaled, 42, 9}), "Signaled(Pid(42), SIGKILL, false)"},
        {debug_form(WaitState{WaitState::Kind::Signaled, 7, 11, 0, true}), "Signaled(Pid(7), SIGSEGV, true)"},
        {debug_form(WaitState{WaitState::Kind::Stopped, 42, 19}), "Stopped(Pid(42), SIGSTOP)"},
        {debug_form(WaitState{WaitState::Kind::Continued, 42}), "Continued(Pid(42))"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(DebugForm, QuotedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& [raw, quoted] : cases) EXPECT_EQ(debug_quote(raw), quoted) << raw;
    EXPECT_EQ(debug_list({"a", "b"}), "[\"a\", \"b\"]");
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
}

TEST(DebugForm, Utf8Outcome) {
    const std::pair<std::string, std::string> cases[] = {
        {"ls", "Ok(\"ls\")"},
        {"", "Ok(\"\")"},
        {"ab\xff", "Err(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
        {"a\xe2\x82", "Err(Utf8Error { valid_up_to: 1, error_len: None })"},
        {"\xe2\x28\xa1", "Err(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
        {"x\xf0\x90\x28", "Err(Utf8Error { valid_up_to: 1, error_len: Some(2) })"},
        {"\xed\xa0\x80", "Err(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
        {"\xc3\xa9\xc0\xaf", "Err(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
    };
    for (const auto& [bytes, outcome] : cases) EXPECT_EQ(debug_utf8_outcome(bytes), outcome);
}

TEST(ErrorValue, SystemErrorsAndCauses) {
    EXPECT_EQ(Error::sys(ENOENT).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::sys(ENOENT).os_error(), ENOENT);
    auto chained = Error::sys(EACCES).context("middle").context("outer");
    EXPECT_EQ(chained.message(), "outer");
    EXPECT_EQ(chained.causes(), (std::vector<std::string>{"middle", "Permission denied (os error 13)"}));
    EXPECT_FALSE(chained.os_error());
    EXPECT_STREQ(errno_name(ENOENT), "ENOENT");
    EXPECT_STREQ(errno_name(ENAMETOOLONG), "ENAMETOOLONG");
    EXPECT_STREQ(errno_name(-1), "UnknownErrno");
    EXPECT_STREQ(errno_name(100000), "UnknownErrno");
}

}  // namespace
}  // namespace wox::exec

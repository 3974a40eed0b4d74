// The command line as the daemon binary answers it: message and exit status.
#include <gtest/gtest.h>

#include "daemon_process.h"

namespace wox::server::testing {
namespace {

struct RefusedCase {
    std::vector<std::string> args;
    std::string message;  // on standard error
};

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(CommandLine, RefusalsEndWithStatusOne) {
    const std::string too_long(37, 'a');
    const RefusedCase cases[] = {
        {{"--port", "65536", "--instance", "abc"}, "--port: number too large to fit in target type"},
        {{"--port", "-1", "--instance", "abc"}, "--port: invalid digit found in string"},
        {{"--port", "+", "--instance", "abc"}, "--port: invalid digit found in string"},
        {{"--port", "http", "--instance", "abc"}, "--port: invalid digit found in string"},
        {{"--port", "", "--instance", "abc"}, "--port: cannot parse integer from empty string"},
        {{"--port", "1", "--instance", too_long},
         "--instance: Invalid UID format \"" + too_long + "\": UID should be at most 36 characters long"},
        {{"--port", "1", "--instance", "caf\xc3\xa9"}, "Invalid UID format \"caf\xc3\xa9\": UID should be ASCII string"},
        {{"--instance", "abc"}, "--port is required"},
        {{"--port", "1"}, "--instance is required"},
        {{}, "--port is required"},
        {{"--port", "1", "--port", "2", "--instance", "abc"}, "--port"},
        {{"--port", "1", "--instance", "a", "--instance", "b"}, "--instance"},
        {{"--port", "1", "--instance", "a", "--exposed", "--exposed"}, "--exposed"},
        {{"--port", "1", "--instance", "a", "--logs-path", "x", "--logs-path", "y"}, "--logs-path"},
        {{"--port", "1", "--instance", "abc", "--exposed", "true"}, "not expected: true"},
        {{"--port", "1", "--instance", "abc", "--verbose"}, "not expected: --verbose"},
        {{"--port"}, "--port"},
    };
    for (const auto& c : cases) {
        DaemonProcess daemon(c.args);
        EXPECT_EQ(daemon.wait_exit(), 1) << joined(c.args);
        EXPECT_NE(daemon.err().find(c.message), std::string::npos) << joined(c.args) << "\n" << daemon.err();
        EXPECT_EQ(daemon.out(), "") << joined(c.args);
    }
}

TEST(CommandLine, HelpAndVersionEndWithStatusZero) {
    for (std::string option : {"--version", "-V"}) {
        DaemonProcess daemon({option});
        EXPECT_EQ(daemon.wait_exit(), 0) << option;
        EXPECT_EQ(daemon.out(), "server 0.1.0\n") << option;
    }
    for (std::string option : {"--help", "-h"}) {
        // Help wins over missing required options.
        DaemonProcess daemon({option});
        EXPECT_EQ(daemon.wait_exit(), 0) << option;
        auto out = daemon.out();
        for (const char* text : {"server", "--port <port>", "--exposed", "Listen on all interfaces", "--logs-path",
                                 "--instance <instance-uid>", "How wox will introduce himself"})
            EXPECT_NE(out.find(text), std::string::npos) << option << " lacks " << text << "\n" << out;
    }
}

// Accepted values reach the first log line; the daemon is then stopped by
// the end of its standard input.
TEST(CommandLine, AcceptedValuesShowInTheFirstLogLine) {
    struct Case {
        std::vector<std::string> args;
        std::string opts;
    };
    const std::string longest(36, 'z');
    const Case cases[] = {
        {{"--instance", "abc", "--port", "0"}, "Opts { port: 0, exposed: false, logs_path: None, instance_uid: abc }"},
        {{"--port", "+0", "--instance", longest},
         "Opts { port: 0, exposed: false, logs_path: None, instance_uid: " + longest + " }"},
    };
    for (const auto& c : cases) {
        DaemonProcess daemon(c.args, "info");
        ASSERT_TRUE(daemon.wait_for_out("woxdaemon-server started with " + c.opts)) << daemon.out() << daemon.err();
        daemon.close_stdin();
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon.out();
    }
}

}  // namespace
}  // namespace wox::server::testing

// A small program around the termination listeners, driven by
// termination_test.cpp. It prints "ready" once SIGINT is caught, then one
// "request N" line per termination request. Options:
//   --no-stdin          do not listen to standard input
//   --exit-after-first  return 0 after the first request (a graceful end)
//   --drop-after-first  drop the receiving end after the first request
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "logging/log.h"
#include "util/runtime.h"
#include "util/termination.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool listen_stdin = true, exit_after_first = false, drop_after_first = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-stdin")) listen_stdin = false;
        if (!std::strcmp(argv[i], "--exit-after-first")) exit_after_first = true;
        if (!std::strcmp(argv[i], "--drop-after-first")) drop_after_first = true;
    }
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_pattern("%l [%n] %v");
    wox::log::install(wox::log::Filter{wox::log::Level::Trace, {}}, {sink});

    wox::util::Runtime runtime(2);
    auto requests = wox::util::start_termination_listeners(runtime.context().get_executor(), listen_stdin);
    say("ready");
    for (int n = 1;; ++n) {
        auto next = boost::asio::co_spawn(runtime.context(), requests.recv(), boost::asio::use_future).get();
        if (!next) {
            say("channel ended");
            return 2;
        }
        std::printf("request %d\n", n);
        std::fflush(stdout);
        if (exit_after_first) {
            runtime.shutdown(std::chrono::seconds(1));
            say("graceful");
            wox::log::reset();
            return 0;
        }
        if (drop_after_first) {
            requests.reset();
            say("dropped");
            for (;;) ::pause();
        }
    }
}

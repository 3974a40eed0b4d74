#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "logging/fatal_error.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "test_support.h"

namespace wox::log {
namespace {

using testing::CaptureSink;
using testing::read_file;
using testing::TempDir;

class FatalError : public ::testing::Test {
protected:
    void Install(Filter filter) { install(std::move(filter), {sink_}); }
    void TearDown() override { reset(); }

    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(FatalError, OneErrorRecordWithThreadNamePlaceAndBacktrace) {
    Install(Filter{Level::Error, {}});
    const FatalErrorInfo info{"index out of range", "apis/fs_api.cpp", 120, 17};
    struct Case {
        const char* thread;  // nullptr: the main thread; "": an unnamed thread
        const char* shown;
    };
    const Case cases[] = {{nullptr, "main"}, {"", "<unnamed>"}, {"wox-worker-3", "wox-worker-3"}};
    for (const auto& c : cases) {
        if (c.thread == nullptr) {
            log_fatal_error(info);
        } else {
            std::thread([&] {
                if (*c.thread) pthread_setname_np(pthread_self(), c.thread);
                log_fatal_error(info);
            }).join();
        }
        auto records = sink_->records();
        ASSERT_EQ(records.size(), 1u) << c.shown;
        EXPECT_EQ(records[0].target, "logging");
        EXPECT_EQ(records[0].level, spdlog::level::err);
        std::string head = fmt::format(
            "thread '{}' panicked at 'index out of range', apis/fs_api.cpp:120:17\n stack backtrace:\n", c.shown);
        EXPECT_EQ(records[0].message.substr(0, head.size()), head);
        EXPECT_NE(records[0].message.find("wox::log::log_fatal_error"), std::string::npos) << records[0].message;
        sink_ = std::make_shared<CaptureSink>();
        Install(Filter{Level::Error, {}});
    }
}

TEST_F(FatalError, TheUsualLevelResolutionApplies) {
    struct Case {
        Filter filter;
        std::size_t records;
    };
    const Case cases[] = {
        {Filter{Level::Off, {}}, 0},
        {Filter{Level::Off, {{"rpc", Level::Trace}}}, 0},
        {Filter{Level::Off, {{"logging", Level::Error}}}, 1},
        {Filter{Level::Trace, {}}, 1},
    };
    for (const auto& c : cases) {
        sink_ = std::make_shared<CaptureSink>();
        Install(c.filter);
        log_fatal_error({"m", "f", 1, 1});
        EXPECT_EQ(sink_->records().size(), c.records);
    }
}

TEST(FatalErrorInfo, TakesMessageAndPlaceFromTheException) {
    const std::source_location caught = std::source_location::current();
    std::source_location raised;
    auto catch_from = [](auto&& raise) {
        try {
            raise();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };

    auto info = fatal_error_info(catch_from([&] {
                                     raised = std::source_location::current();
                                     panic("invalid logs-path: File exists (os error 17)");
                                 }),
                                 caught);
    EXPECT_EQ(info.message, "invalid logs-path: File exists (os error 17)");
    EXPECT_EQ(info.file, raised.file_name());
    EXPECT_EQ(info.line, raised.line() + 1);

    info = fatal_error_info(catch_from([] { throw std::out_of_range("vector::at"); }), caught);
    EXPECT_EQ(info.message, "vector::at");
    EXPECT_EQ(info.file, caught.file_name());
    EXPECT_EQ(info.line, caught.line());
    EXPECT_EQ(info.column, caught.column());

    info = fatal_error_info(catch_from([] { throw 42; }), std::nullopt);
    EXPECT_EQ(info.message, "exception of unknown type");
    EXPECT_EQ(info.file, "<unknown>");
    EXPECT_EQ(info.line, 0u);

    info = fatal_error_info(nullptr, std::nullopt);
    EXPECT_EQ(info.message, "terminate called without an active exception");
}

// What the runtime's task wrapper does: the task ends, the record is logged.
TEST_F(FatalError, TaskExceptionIsLoggedWhereCaught) {
    Install(Filter{Level::Error, {}});
    std::thread([] {
        pthread_setname_np(pthread_self(), "wox-runtime");
        try {
            throw std::runtime_error("task failed");
        } catch (...) {
            log_task_exception(std::current_exception());
        }
    }).join();
    auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message.starts_with("thread 'wox-runtime' panicked at 'task failed', ")) << records[0].message;
    EXPECT_NE(records[0].message.find("fatal_error_test.cpp:"), std::string::npos);
}

// An error that reaches std::terminate: one record in the log, nothing on
// standard error, exit status 101.
TEST(FatalErrorHook, TerminateLogsAndExitsWith101) {
    // Forked without re-running the test, so the child writes into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        void (*raise)();
        const char* head;
    };
    const Case cases[] = {
        // Nothing on the main thread's way catches it, as in a daemon's main.
        {"main thread panic", []() noexcept { panic("invalid logs-path"); }, "thread 'main' panicked at 'invalid logs-path', "},
        {"unnamed thread", [] { std::thread([] { throw std::runtime_error("lost"); }).join(); },
         "thread '<unnamed>' panicked at 'lost', <unknown>:0:0\n stack backtrace:\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        EXPECT_EXIT(
            {
                auto built = init_logging(LogFilter{Level::Info, {}}, dir.path());
                install(std::get<LoggingConfig>(built).filter, std::get<LoggingConfig>(built).sinks);
                install_fatal_error_hook();
                c.raise();
            },
            ::testing::ExitedWithCode(kFatalExitStatus), "^$")
            << c.name;
        std::string text = read_file(dir.path() / "woxdaemon.log");
        auto start = text.find("ERROR logging] ");
        ASSERT_NE(start, std::string::npos) << text;
        EXPECT_EQ(text.substr(start + 15, std::string_view(c.head).size()), c.head) << text;
        EXPECT_EQ(text.find("ERROR logging]", start + 1), std::string::npos);
    }
}

}  // namespace
}  // namespace wox::log

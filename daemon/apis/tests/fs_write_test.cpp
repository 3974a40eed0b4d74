// writeFile's task fed through local channels: a complete stream replaces the
// content whoever still listens for the outcome; a failed one never touches
// the target.
#include "apis/fs_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "fs_test_support.h"
#include "util/task.h"
#include "util/tests/async_support.h"

namespace wox::apis {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::content_of;

std::size_t entries_in(const std::string& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

using Completion = std::optional<rpc::StreamElement<IoResult<rpc::Base64>>>;

struct Feed {
    std::vector<std::string> chunks;
    bool fail_stream = false;         // the stream ends with a terminal failure
    bool completion_dropped = false;  // nobody listens for the outcome any more
    std::function<void()> before_end;  // runs after the chunks, before the stream ends
};

// Runs a writeFile task over local channels; gives what reached its completion.
Completion run_write(const std::string& path, OpenMode mode, const Feed& feed) {
    util::Runtime rt(2);
    return util::testing::run_on(rt, [&]() -> asio::awaitable<Completion> {
        auto [bytes_tx, bytes_rx] = rpc::channel<rpc::Base64>();
        auto [done_tx, done_rx] = rpc::channel<IoResult<rpc::Base64>>();
        std::optional<rpc::Receiver<IoResult<rpc::Base64>>> listener(std::move(done_rx));
        if (feed.completion_dropped) listener.reset();
        auto executor = co_await asio::this_coro::executor;
        auto task = util::spawn(executor,
                                write_file_task(path, std::nullopt, mode, std::move(bytes_rx), std::move(done_tx)));
        for (const auto& chunk : feed.chunks) {
            auto sending = bytes_tx.send(rpc::Base64::copy_of(std::string_view(chunk)));
            (void)co_await std::move(sending);
        }
        if (feed.before_end) feed.before_end();
        if (feed.fail_stream) {
            auto failing = std::move(bytes_tx).fail(std::string("client gave up"));
            co_await std::move(failing);
        } else {
            auto ending = std::move(bytes_tx).close();
            co_await std::move(ending);
        }
        auto joining = task.join();
        (void)co_await std::move(joining);
        if (!listener) co_return Completion();
        auto receiving = listener->recv();
        co_return co_await std::move(receiving);
    }());
}

TEST(WriteFileTask, CompleteStreamReplacesTheContentEvenWithoutListener) {
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "nobody listens" : "listened to");
        testing::ScratchDir s;
        const auto file = s.file("f", "original content");
        auto done = run_write(file, OpenMode::Existing, {{"ab", "cd"}, false, dropped, {}});
        if (!dropped) {
            ASSERT_TRUE(done);
            ASSERT_EQ(done->index(), 0u);
            const auto& item = std::get<0>(*done);
            ASSERT_TRUE(item.is_success());
            EXPECT_EQ(item.value().encoded(), "gf6L/odXbD7LIkJvjleEc4KRes8=");
        }
        EXPECT_EQ(content_of(file), "abcd");
        EXPECT_EQ(entries_in(s.root()), 1u);
    }
}

// A target still missing when the stream ends is created with the content
// and the mode any create gives it; one that appeared meanwhile is treated
// as the mode says for an existing file.
TEST(WriteFileTask, MissingTargetCreatedWhenTheStreamEnds) {
    const struct Case {
        const char* name;
        OpenMode mode;
        const char* appears;  // content put at the target during the stream, or null
        const char* outcome;  // the file's content after, or "exists" for that failure
    } cases[] = {
        {"create", OpenMode::Create, nullptr, "abcd"},
        {"new", OpenMode::New, nullptr, "abcd"},
        {"create_appeared", OpenMode::Create, "a longer content that appeared", "abcd"},
        {"new_appeared", OpenMode::New, "appeared", "exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir s;
        const auto file = s.path("f");
        const auto reference = s.path("reference");
        { std::ofstream made(reference); }  // made as any create makes it
        Feed feed{{"ab", "cd"}, false, false, {}};
        if (c.appears) feed.before_end = [&] { s.file("f", c.appears); };
        auto done = run_write(file, c.mode, feed);
        ASSERT_TRUE(done);
        ASSERT_EQ(done->index(), 0u);
        const auto& item = std::get<0>(*done);
        if (std::string(c.outcome) == "exists") {
            ASSERT_FALSE(item.is_success());
            EXPECT_EQ(item.error().kind, IOError::Kind::FileAlreadyExists);
            EXPECT_EQ(content_of(file), c.appears);
        } else {
            ASSERT_TRUE(item.is_success());
            EXPECT_EQ(item.value().encoded(), "gf6L/odXbD7LIkJvjleEc4KRes8=");
            EXPECT_EQ(content_of(file), c.outcome);
            if (!c.appears) {
                EXPECT_EQ(testing::mode_of(file), testing::mode_of(reference));
            }
        }
        EXPECT_EQ(entries_in(s.root()), 2u);
    }
}

// A stream that ends with a failure leaves the target exactly as it was and
// no staging file behind.
TEST(WriteFileTask, FailedStreamLeavesTheTarget) {
    const struct Case {
        const char* name;
        OpenMode mode;
        bool existing;
        std::vector<std::string> chunks;
    } cases[] = {
        {"existing", OpenMode::Existing, true, {"half"}},
        {"create_over_file", OpenMode::Create, true, {"half", "more"}},
        {"create_missing", OpenMode::Create, false, {"half"}},
        {"new_missing", OpenMode::New, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir s;
        const auto file = c.existing ? s.file("f", "original content") : s.path("f");
        auto done = run_write(file, c.mode, {c.chunks, true, false, {}});
        ASSERT_TRUE(done);
        ASSERT_EQ(done->index(), 1u);
        EXPECT_EQ(std::get<1>(*done).request_error, "path: " + file);
        EXPECT_EQ(testing::exists_no_follow(file), c.existing);
        if (c.existing) {
            EXPECT_EQ(content_of(file), "original content");
        }
        EXPECT_EQ(entries_in(s.root()), c.existing ? 1u : 0u);
    }
}

}  // namespace
}  // namespace wox::apis

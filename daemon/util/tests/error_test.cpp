#include <gtest/gtest.h>

#include <cerrno>

#include "util/error.h"

namespace {

using wox::util::Error;
using wox::util::ErrorKind;

TEST(Error, SystemErrorsCarryNumberKindAndText) {
    struct Case {
        int errnum;
        const char* text;
        ErrorKind kind;
    };
    const Case cases[] = {
        {ENOENT, "No such file or directory (os error 2)", ErrorKind::NotFound},
        {EACCES, "Permission denied (os error 13)", ErrorKind::PermissionDenied},
        {EPERM, "Operation not permitted (os error 1)", ErrorKind::PermissionDenied},
        {EEXIST, "File exists (os error 17)", ErrorKind::AlreadyExists},
        {ECONNREFUSED, "Connection refused (os error 111)", ErrorKind::Other},
    };
    for (const auto& c : cases) {
        Error e = Error::sys(c.errnum);
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.system_kind(), c.kind);
        EXPECT_EQ(e.os_error(), c.errnum);
        EXPECT_TRUE(e.is_system());
    }
    EXPECT_EQ(Error::kind(ErrorKind::NotFound).message(), "entity not found");
    EXPECT_FALSE(Error::kind(ErrorKind::NotFound).os_error());
    EXPECT_FALSE(Error::msg("x").is_system());
}

TEST(Error, ContextWrapsAndKeepsTheInnermostCause) {
    Error e = Error::sys(ENOENT).context("path: /x").context("while reading");
    EXPECT_EQ(e.message(), "while reading");
    EXPECT_EQ(e.innermost().os_error(), ENOENT);
    EXPECT_EQ(e.chain_text(),
              "while reading\n\nCaused by:\n    0: path: /x\n    1: No such file or directory (os error 2)");
    EXPECT_EQ(Error::msg("alone").chain_text(), "alone");
}

TEST(Error, ResultHoldsValueOrError) {
    wox::util::Result<int> good = 5;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    wox::util::Result<int> bad = Error::sys(EEXIST);
    auto wrapped = std::move(bad).context("path: /y");
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().message(), "path: /y");
    EXPECT_EQ(wrapped.error().innermost().os_error(), EEXIST);
}

}  // namespace

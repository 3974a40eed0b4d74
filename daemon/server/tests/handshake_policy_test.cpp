#include "server/handshake_policy.h"

#include <gtest/gtest.h>

namespace wox::server {
namespace {

struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    bool exposed;
    bool accepted;
};

TEST(RefuseHandshake, LoopbackHostRequiredUnlessExposed) {
    const Case cases[] = {
        {"127.0.0.1:7611", std::nullopt, false, true},
        {"127.0.0.1", std::nullopt, false, true},
        {"localhost:7611", std::nullopt, false, true},
        {"LocalHost", std::nullopt, false, true},
        {"[::1]:7611", std::nullopt, false, true},
        {"[::1]", std::nullopt, false, true},
        {"evil.example:7611", std::nullopt, false, false},
        {"192.168.1.5:7611", std::nullopt, false, false},
        {"127.0.0.2:7611", std::nullopt, false, false},
        {"localhost.evil.example", std::nullopt, false, false},
        {"127.0.0.1:notaport", std::nullopt, false, false},
        {"127.0.0.1:70000", std::nullopt, false, false},
        {"", std::nullopt, false, false},
        {std::nullopt, std::nullopt, false, false},
        // Exposed: any Host is fine as long as no foreign page sent it.
        {"192.168.1.5:7611", std::nullopt, true, true},
        {"evil.example", std::nullopt, true, true},
        {std::nullopt, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        auto refusal = refuse_handshake(c.host, c.origin, c.exposed);
        EXPECT_EQ(!refusal, c.accepted) << c.host.value_or("(none)") << " exposed=" << c.exposed;
        if (refusal) {
            EXPECT_NE(refusal->find("Host"), std::string::npos) << *refusal;
        }
    }
}

TEST(RefuseHandshake, OriginMustNameTheHost) {
    const Case cases[] = {
        {"127.0.0.1:7611", "http://127.0.0.1:7611", false, true},
        {"127.0.0.1:7611", "HTTP://127.0.0.1:7611", false, true},
        {"localhost:7611", "ws://LOCALHOST:7611", false, true},
        {"[::1]:7611", "http://[::1]:7611", false, true},
        // The scheme's default port may be left out on either side.
        {"localhost", "http://localhost:80", false, true},
        {"localhost:80", "http://localhost", false, true},
        {"localhost:443", "https://localhost", false, true},
        {"localhost:443", "wss://localhost:443", false, true},
        {"192.168.1.5:7611", "http://192.168.1.5:7611", true, true},
        // Foreign pages.
        {"127.0.0.1:7611", "http://evil.example", false, false},
        {"127.0.0.1:7611", "http://evil.example:7611", false, false},
        {"127.0.0.1:7611", "http://localhost:7611", false, false},
        {"127.0.0.1:7611", "http://127.0.0.1:7612", false, false},
        {"127.0.0.1:7611", "http://127.0.0.1", false, false},
        {"localhost:80", "https://localhost", false, false},
        {"127.0.0.1:7611", "null", false, false},
        {"127.0.0.1:7611", "", false, false},
        {"127.0.0.1:7611", "127.0.0.1:7611", false, false},
        {"127.0.0.1:7611", "http://127.0.0.1:7611/page", false, false},
        {"192.168.1.5:7611", "http://evil.example", true, false},
        {std::nullopt, "http://evil.example", true, false},
    };
    for (const auto& c : cases) {
        auto refusal = refuse_handshake(c.host, c.origin, c.exposed);
        EXPECT_EQ(!refusal, c.accepted) << c.host.value_or("(none)") << " / " << *c.origin;
        if (refusal && c.host && !c.exposed) {
            EXPECT_NE(refusal->find("Origin"), std::string::npos) << *refusal;
        }
    }
}

TEST(RefuseHandshake, ReasonShowsTheOffendingHeaders) {
    EXPECT_EQ(refuse_handshake("evil.example:7611", std::nullopt, false),
              "Host \"evil.example:7611\" is not a loopback address");
    EXPECT_EQ(refuse_handshake(std::nullopt, std::nullopt, false), "Host (none) is not a loopback address");
    EXPECT_EQ(refuse_handshake("127.0.0.1:7611", "http://evil.example", false),
              "cross-site Origin \"http://evil.example\" for Host \"127.0.0.1:7611\"");
}

}  // namespace
}  // namespace wox::server

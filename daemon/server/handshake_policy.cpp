#include "server/handshake_policy.h"

#include <cstdint>

#include <fmt/format.h>

#include "util/debug_text.h"

namespace wox::server {
namespace {

struct Authority {
    std::string host;  // lower-cased; an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "name", "name:port", "[v6]" or "[v6]:port".
std::optional<Authority> parse_authority(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    bool has_port = false;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(0, close + 1);
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            has_port = true;
        }
    } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        has_port = true;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@') return std::nullopt;
    Authority out{lower(host), std::nullopt};
    if (has_port) {
        out.port = parse_port(port);
        if (!out.port) return std::nullopt;
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

void drop_default_port(Authority& authority, std::optional<std::uint16_t> default_port) {
    if (authority.port && authority.port == default_port) authority.port.reset();
}

bool is_loopback_host(const Authority& authority) {
    return authority.host == "127.0.0.1" || authority.host == "localhost" || authority.host == "[::1]";
}

std::string shown(std::optional<std::string_view> header) {
    return header ? util::debug_quoted(*header) : std::string("(none)");
}

}  // namespace

std::optional<std::string> refuse_handshake(std::optional<std::string_view> host,
                                            std::optional<std::string_view> origin, bool exposed) {
    std::optional<Authority> host_authority;
    if (host) host_authority = parse_authority(*host);
    if (!exposed && !(host_authority && is_loopback_host(*host_authority)))
        return fmt::format("Host {} is not a loopback address", shown(host));
    if (!origin) return std::nullopt;

    // scheme "://" authority, as browsers send it; "null" and anything else is foreign.
    auto cross_site = [&] { return fmt::format("cross-site Origin {} for Host {}", shown(origin), shown(host)); };
    auto separator = origin->find("://");
    if (separator == std::string_view::npos || !host_authority) return cross_site();
    std::string scheme = lower(origin->substr(0, separator));
    auto origin_authority = parse_authority(origin->substr(separator + 3));
    if (!origin_authority) return cross_site();
    auto scheme_port = default_port(scheme);
    drop_default_port(*origin_authority, scheme_port);
    Authority target = *host_authority;
    drop_default_port(target, scheme_port);
    if (origin_authority->host != target.host || origin_authority->port != target.port) return cross_site();
    return std::nullopt;
}

}  // namespace wox::server

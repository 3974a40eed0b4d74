#include "util/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace wox::util {
namespace {

ErrorKind kind_of(int errnum) {
    switch (errnum) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EINVAL: return ErrorKind::InvalidInput;
        default: return ErrorKind::Other;
    }
}

const char* kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "entity not found";
        case ErrorKind::PermissionDenied: return "permission denied";
        case ErrorKind::AlreadyExists: return "entity already exists";
        case ErrorKind::InvalidInput: return "invalid input parameter";
        case ErrorKind::Other: break;
    }
    return "other error";
}

}  // namespace

std::string describe_errno(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return text;
}

Error::Error(std::string message) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    node_ = std::move(node);
}

Error Error::msg(std::string text) { return Error(std::move(text)); }

Error Error::sys(int errnum) {
    auto node = std::make_shared<Node>();
    node->message = fmt::format("{} (os error {})", describe_errno(errnum), errnum);
    node->errnum = errnum;
    node->kind = kind_of(errnum);
    node->system = true;
    return Error(std::move(node));
}

Error Error::last_os_error() { return sys(errno); }

Error Error::kind(ErrorKind kind) {
    auto node = std::make_shared<Node>();
    node->message = kind_text(kind);
    node->kind = kind;
    node->system = true;
    return Error(std::move(node));
}

Error Error::kind(ErrorKind kind, std::string description) {
    auto node = std::make_shared<Node>();
    node->message = std::move(description);
    node->kind = kind;
    node->system = true;
    return Error(std::move(node));
}

Error Error::context(std::string text) && {
    auto node = std::make_shared<Node>();
    node->message = std::move(text);
    node->cause = std::make_shared<const Error>(std::move(*this));
    return Error(std::move(node));
}

Error Error::context(std::string text) const& { return Error(*this).context(std::move(text)); }

const Error& Error::innermost() const noexcept {
    const Error* e = this;
    while (e->cause()) e = e->cause();
    return *e;
}

ErrorKind Error::system_kind() const noexcept { return node_->system ? node_->kind : ErrorKind::Other; }

std::vector<std::string> Error::causes() const {
    std::vector<std::string> out;
    for (const Error* e = cause(); e; e = e->cause()) out.push_back(e->message());
    return out;
}

std::string Error::chain_text() const {
    std::string out = message();
    if (!cause()) return out;
    out += "\n\nCaused by:";
    int i = 0;
    for (const Error* e = cause(); e; e = e->cause(), ++i) {
        out += fmt::format("\n    {}: {}", i, e->message());
    }
    return out;
}

}  // namespace wox::util

// Errors are values: a one-line display text and an optional chain of causes.
// A system error keeps its error number so the services can classify it; a
// context text wraps an error without hiding its innermost cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wox::util {

// Kinds of system errors that have no error number of their own.
enum class ErrorKind { NotFound, PermissionDenied, AlreadyExists, InvalidInput, Other };

class Error {
public:
    // A plain message; the same as msg().
    explicit Error(std::string message);
    // A plain message.
    static Error msg(std::string text);
    // A system error from an error number: "<description> (os error <n>)".
    static Error sys(int errnum);
    // The current errno as a system error.
    static Error last_os_error();
    // A system error without a number, such as "entity not found".
    static Error kind(ErrorKind kind);
    // A system error of that kind with a description of its own.
    static Error kind(ErrorKind kind, std::string description);

    // This error as the cause of a new outer message.
    Error context(std::string text) &&;
    Error context(std::string text) const&;

    // The outermost message: what reaches a peer.
    const std::string& message() const noexcept { return node_->message; }
    const Error* cause() const noexcept { return node_->cause.get(); }
    const Error& innermost() const noexcept;

    // The error number of this link when it is a system error with one.
    std::optional<int> os_error() const noexcept { return node_->errnum; }
    bool is_system() const noexcept { return node_->system; }
    // The kind of a system error (Other for a plain message).
    ErrorKind system_kind() const noexcept;

    // The messages of the causes, outermost first.
    std::vector<std::string> causes() const;

    // Message and causes: "outer\n\nCaused by:\n    0: middle\n    1: inner".
    std::string chain_text() const;

private:
    struct Node {
        std::string message;
        std::shared_ptr<const Error> cause;
        std::optional<int> errnum;
        ErrorKind kind = ErrorKind::Other;
        bool system = false;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

// The description of an error number, without the " (os error n)" suffix.
std::string describe_errno(int errnum);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Wraps an error with a context text; a value passes unchanged.
    Result context(std::string text) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(text));
    }

private:
    std::variant<T, Error> v_;
};

// Success without a value, or an error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

    Result context(std::string text) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(text));
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace wox::util

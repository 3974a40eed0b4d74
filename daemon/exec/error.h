// Errors of the process layer as values: a one-line display text and a chain
// of causes (outermost first), plus the system error number when the failure
// came straight from a system call. The service turns them into its own errors.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wox::exec {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // "<description> (os error <number>)".
    static Error from_errno(int errnum);

    // This error with `cause` (and the causes of `cause`) below it.
    Error caused_by(Error cause) &&;

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    // The system error number of this error itself, 0 when it has none.
    int os_error() const noexcept { return os_error_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
    int os_error_ = 0;
};

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int errnum);

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

}  // namespace wox::exec

#include "exec/error.h"

#include <cstring>

#include <fmt/format.h>

namespace wox::exec {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errnum);
}

Error Error::from_errno(int errnum) {
    Error error(os_error_text(errnum));
    error.os_error_ = errnum;
    return error;
}

Error Error::caused_by(Error cause) && {
    causes_.push_back(std::move(cause.message_));
    for (auto& c : cause.causes_) causes_.push_back(std::move(c));
    return std::move(*this);
}

}  // namespace wox::exec

#include "apis/fs_io_result.h"

#include <string>

namespace wox::apis {

IOError IOError::from_io_error(const util::Error& system_error, std::optional<std::string_view> context) {
    IOError out;
    switch (system_error.system_kind()) {
        case util::ErrorKind::NotFound: out.kind = Kind::FileNotFound; break;
        case util::ErrorKind::PermissionDenied: out.kind = Kind::PermissionDenied; break;
        case util::ErrorKind::AlreadyExists: out.kind = Kind::FileAlreadyExists; break;
        default: out.kind = Kind::Other; break;
    }
    out.message = system_error.message();
    if (context) {
        out.message += ", ";
        out.message += *context;
    }
    return out;
}

std::optional<IOError> io_error_of(const util::Error& error) {
    const util::Error& inner = error.innermost();
    if (!inner.is_system()) return std::nullopt;
    return IOError::from_io_error(inner, error.message());
}

}  // namespace wox::apis

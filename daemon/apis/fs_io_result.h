// The one place where file-system errors become the file service's answers:
// an error whose innermost cause is a system error turns into an `IOError`
// inside a successful `RpcResult`; any other error fails the call.
#pragma once

#include <utility>

#include "apis/fs_types.h"
#include "rpc/rpc_result.h"
#include "util/error.h"

namespace wox::apis {

template <class T>
using IoResult = rpc::RpcResult<T, IOError>;

// The failure of `error` when its innermost cause is a system error: that
// error with the outermost message as the context.
std::optional<IOError> io_error_of(const util::Error& error);

template <class T>
util::Result<IoResult<T>> into_io_result(util::Result<T> outcome) {
    if (outcome) return IoResult<T>::success(std::move(*outcome));
    if (auto failure = io_error_of(outcome.error())) return IoResult<T>::failure(std::move(*failure));
    return std::move(outcome).error();
}

inline util::Result<IoResult<rpc::Unit>> into_io_result(util::Status outcome) {
    if (outcome) return IoResult<rpc::Unit>::success(rpc::Unit{});
    if (auto failure = io_error_of(outcome.error())) return IoResult<rpc::Unit>::failure(std::move(*failure));
    return std::move(outcome).error();
}

}  // namespace wox::apis

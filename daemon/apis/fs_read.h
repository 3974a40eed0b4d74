// The reading methods of the file service: readFile and
// readFileWithAttributes answer once the file is open and stream its content
// from a task of their own, in chunks of at most 8192 bytes under the
// client's credit.
#pragma once

#include "apis/fs_api.h"

namespace wox::apis {

util::Result<rpc::MethodFuture> start_read_file(FsState state, rpc::MethodCall& call);
util::Result<rpc::MethodFuture> start_read_file_with_attributes(FsState state, rpc::MethodCall& call);

}  // namespace wox::apis

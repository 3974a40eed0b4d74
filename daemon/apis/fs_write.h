// The writing methods of the file service: createFile and writeFile answer at
// once and write in a detached task of their own, whose outcome is the single
// item of the client's "completion" channel. writeFile stages the whole
// stream before it locks and rewrites the target, so a broken stream never
// touches it.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apis/fs_api.h"
#include "apis/fs_io_result.h"
#include "apis/protocol_path.h"
#include "rpc/base64.h"
#include "rpc/channel.h"

namespace wox::apis {

// The detached tasks behind the methods. Each delivers exactly one item on
// `completion`, or fails it with the text of an error that is not a
// file-system error (such as the client's failure of its stream).
boost::asio::awaitable<void> create_file_task(std::string path, std::optional<rpc::Receiver<rpc::Base64>> stream,
                                              rpc::Sender<IoResult<rpc::Unit>> completion);
boost::asio::awaitable<void> write_file_task(std::string path, std::optional<rpc::Base64> expected_hash,
                                             OpenMode mode, rpc::Receiver<rpc::Base64> stream,
                                             rpc::Sender<IoResult<rpc::Base64>> completion);

util::Result<rpc::MethodFuture> start_create_file(FsState state, rpc::MethodCall& call);
util::Result<rpc::MethodFuture> start_write_file(FsState state, rpc::MethodCall& call);

}  // namespace wox::apis
